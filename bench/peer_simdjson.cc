// simdjson as two peers: its DOM, with one parser kept per thread, and On Demand. Both read the
// body where it lies, using the padding that Body keeps after it. simdjson has no writer for
// new documents; the answer is written with the compact formatter that its own minify uses.
#include <simdjson.h>

#include "peers.h"

namespace corvane::bench {
namespace {

simdjson::padded_string_view view(const Body& body) {
  return simdjson::padded_string_view(body.data(), body.size(), body.capacity());
}

std::size_t write_answer(std::string_view image, std::string* written) {
  simdjson::internal::mini_formatter out;
  out.start_object();
  out.key("created");
  out.number(static_cast<std::uint64_t>(unix_seconds_low32()));
  out.comma();
  out.key("data");
  out.start_array();
  out.start_object();
  out.key("url");
  out.string(image);
  out.end_object();
  out.end_array();
  out.end_object();
  std::string_view text = out.str();
  if (written != nullptr) written->assign(text);
  return text.size();
}

// The DOM peer.
simdjson::dom::parser& dom_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

bool dom_parse(const Body& body) {
  simdjson::dom::element root;
  return dom_parser().parse(view(body)).get(root) == simdjson::SUCCESS;
}

std::size_t dom_convert(const Body& body, std::string* written) {
  simdjson::dom::element root;
  if (dom_parser().parse(view(body)).get(root) != simdjson::SUCCESS) return 0;
  std::string_view image;
  if (root["output"]["choices"].at(0)["message"]["content"].at(0)["image"].get(image) !=
      simdjson::SUCCESS)
    return 0;
  return write_answer(image, written);
}

// The On Demand peer. It checks only what it visits (and, in its first stage, the whole
// body's UTF-8 and structure), so its conversion validates less than the others'.
simdjson::ondemand::parser& ondemand_parser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

bool visit(simdjson::ondemand::value value);

bool visit_all(simdjson::ondemand::array array) {
  for (auto element : array) {
    simdjson::ondemand::value inner;
    if (element.get(inner) != simdjson::SUCCESS || !visit(inner)) return false;
  }
  return true;
}

bool visit_all(simdjson::ondemand::object object) {
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value inner;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(inner) != simdjson::SUCCESS || !visit(inner))
      return false;
  }
  return true;
}

bool visit(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      return value.get_array().get(array) == simdjson::SUCCESS && visit_all(array);
    }
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object object;
      return value.get_object().get(object) == simdjson::SUCCESS && visit_all(object);
    }
    case simdjson::ondemand::json_type::number: {
      simdjson::ondemand::number number;
      return value.get_number().get(number) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::null: {
      bool null = false;
      return value.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}

bool ondemand_validate(const Body& body) {
  simdjson::ondemand::document document;
  if (ondemand_parser().iterate(view(body)).get(document) != simdjson::SUCCESS) return false;
  simdjson::ondemand::value root;
  if (document.get_value().get(root) != simdjson::SUCCESS || !visit(root)) return false;
  // Nothing may follow the root value: the document's position is then past its end.
  const char* location = nullptr;
  return document.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
}

std::size_t ondemand_convert(const Body& body, std::string* written) {
  simdjson::ondemand::document document;
  if (ondemand_parser().iterate(view(body)).get(document) != simdjson::SUCCESS) return 0;
  std::string_view image;
  if (document["output"]["choices"].at(0)["message"]["content"].at(0)["image"].get_string().get(
          image) != simdjson::SUCCESS)
    return 0;
  return write_answer(image, written);
}

}  // namespace

const Peer SIMDJSON_DOM_PEER = {"simdjson_dom", &dom_parse, &dom_parse, &dom_convert};
const Peer SIMDJSON_ONDEMAND_PEER = {"simdjson_ondemand", nullptr, &ondemand_validate,
                                     &ondemand_convert};

}  // namespace corvane::bench
