// RapidJSON as a peer: its DOM with the default parse flags, and its Writer.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "peers.h"

namespace corvane::bench {
namespace {

// Uses FindMember because operator[] asserts on a missing key; a null result travels outward
// through the nested calls in convert.
const rapidjson::Value* member(const rapidjson::Value* value, const char* key) {
  if (value == nullptr || !value->IsObject()) return nullptr;
  auto found = value->FindMember(key);
  return found == value->MemberEnd() ? nullptr : &found->value;
}

const rapidjson::Value* first(const rapidjson::Value* value) {
  // The emptiness test must come before the index, which asserts on an empty array.
  if (value == nullptr || !value->IsArray() || value->Empty()) return nullptr;
  return &(*value)[0];
}

bool parse(const Body& body) {
  rapidjson::Document document;
  // The explicit length bounds the read, so the body needs no terminating zero.
  document.Parse(body.data(), body.size());
  return !document.HasParseError();
}

std::size_t convert(const Body& body, std::string* written) {
  rapidjson::Document document;
  document.Parse(body.data(), body.size());
  if (document.HasParseError()) return 0;
  const rapidjson::Value* image = member(
      first(member(member(first(member(member(&document, "output"), "choices")), "message"),
                   "content")),
      "image");
  if (image == nullptr || !image->IsString()) return 0;

  rapidjson::Document answer(rapidjson::kObjectType);
  auto& allocator = answer.GetAllocator();
  rapidjson::Value item(rapidjson::kObjectType);
  // Passing the allocator copies the string into the answer; without it the value would only point
  // at the document's characters.
  item.AddMember("url", rapidjson::Value(image->GetString(), image->GetStringLength(), allocator),
                 allocator);
  rapidjson::Value data(rapidjson::kArrayType);
  // PushBack and AddMember move their value and leave it null, so item must be filled before this
  // call and data before it is added below.
  data.PushBack(item, allocator);
  answer.AddMember("created", unix_seconds_low32(), allocator);
  answer.AddMember("data", data, allocator);

  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  answer.Accept(writer);
  if (written != nullptr) written->assign(out.GetString(), out.GetSize());
  return out.GetSize();
}

}  // namespace

const Peer RAPIDJSON_PEER = {"rapidjson", &parse, &parse, &convert};

}  // namespace corvane::bench
