// The closed sets of outcomes and reasons that every host logs and counts: each has a name that
// alerts can select by, each reason belongs to one outcome, and the counters' rows number every
// pair that can be exactly once.
#include "corvane/host/outcome.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Digits and capitals are refused, as is an underscore at either end. The test for empty comes
// first because front() and back() need at least one character.
bool lower_snake(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

TEST(Outcome, EveryOutcomeAndReasonHasItsOwnLowerSnakeName) {
  std::set<std::string> names;
  for (int i = 0; i < CORVANE_OUTCOMES; ++i) {
    const std::string_view name = corvane_outcome_name(static_cast<corvane_host_outcome>(i));
    EXPECT_TRUE(lower_snake(name)) << "outcome " << i << ": '" << name << "'";
    EXPECT_TRUE(names.emplace(name).second) << "outcome " << i << " repeats '" << name << "'";
  }
  // Outcomes and reasons are separate sets, so a reason may share its name with an outcome; only a
  // repeat within one set fails.
  names.clear();
  EXPECT_EQ(std::string_view(corvane_reason_name(CORVANE_REASON_NONE)), "");
  for (int i = CORVANE_REASON_NONE + 1; i < CORVANE_REASONS; ++i) {
    const std::string_view name = corvane_reason_name(static_cast<corvane_reason>(i));
    EXPECT_TRUE(lower_snake(name)) << "reason " << i << ": '" << name << "'";
    EXPECT_TRUE(names.emplace(name).second) << "reason " << i << " repeats '" << name << "'";
  }
  // The counts double as the first values out of range. For them the name must be an empty string
  // and not null, from which a string_view cannot be made.
  EXPECT_EQ(std::string_view(corvane_outcome_name(CORVANE_OUTCOMES)), "");
  EXPECT_EQ(std::string_view(corvane_reason_name(CORVANE_REASONS)), "");
}

TEST(Outcome, EveryFailingOutcomeHasAReasonAndTheSuccessfulOnesNone) {
  std::set<int> with_reason;
  for (int i = CORVANE_REASON_NONE + 1; i < CORVANE_REASONS; ++i) {
    const corvane_host_outcome outcome = corvane_reason_outcome(static_cast<corvane_reason>(i));
    // CORVANE_OUTCOMES stands for "no outcome", so a reason that was added without being assigned
    // to one stops here.
    ASSERT_LT(outcome, CORVANE_OUTCOMES) << "reason " << i << " has no outcome";
    with_reason.insert(outcome);
  }
  for (int i = 0; i < CORVANE_OUTCOMES; ++i) {
    const bool success = i == CORVANE_OUTCOME_CONVERTED || i == CORVANE_OUTCOME_UNCHANGED;
    EXPECT_EQ(with_reason.count(i) == 0, success) << corvane_outcome_name(
        static_cast<corvane_host_outcome>(i));
  }
  EXPECT_EQ(corvane_reason_outcome(CORVANE_REASON_NONE), CORVANE_OUTCOMES);
}

TEST(Outcome, TheRowsNumberEveryPairThatCanBeOnceAndNoOther) {
  std::set<int> rows;
  for (int o = 0; o < CORVANE_OUTCOMES; ++o) {
    for (int r = 0; r < CORVANE_REASONS; ++r) {
      const auto outcome = static_cast<corvane_host_outcome>(o);
      const auto reason = static_cast<corvane_reason>(r);
      // Works out which pairs are possible without asking corvane_account_row: no reason goes with
      // the two successes only, and any other reason with its own outcome only.
      const bool can_be = reason == CORVANE_REASON_NONE
                              ? (o == CORVANE_OUTCOME_CONVERTED || o == CORVANE_OUTCOME_UNCHANGED)
                              : corvane_reason_outcome(reason) == outcome;
      const int row = corvane_account_row(outcome, reason);
      if (!can_be) {
        // -1 keeps an impossible pair from being counted in some other pair's row.
        EXPECT_EQ(row, -1) << corvane_outcome_name(outcome) << "/" << corvane_reason_name(reason);
        continue;
      }
      EXPECT_GE(row, 0);
      EXPECT_LT(row, CORVANE_ACCOUNT_ROWS);
      EXPECT_TRUE(rows.insert(row).second) << "row " << row << " twice";
    }
  }
  // The rows are distinct and lie from 0 to CORVANE_ACCOUNT_ROWS - 1, so reaching that count means
  // no row is left without a pair.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(CORVANE_ACCOUNT_ROWS));
  // A reason out of range gets no row even with a valid outcome.
  EXPECT_EQ(corvane_account_row(CORVANE_OUTCOME_CONVERTED, CORVANE_REASONS), -1);
}

}  // namespace
