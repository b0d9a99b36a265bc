// Import planning: what the exports can rebuild, and how.
#include "transfer/import_plan.h"

#include <gtest/gtest.h>

#include "transfer/export_format.h"

namespace orvreg {
namespace {

ImportPlan PlanOf(const std::string &body) {
  const ExportParseResult parsed = ParseExport("orvreg export 1\n" + body);
  EXPECT_TRUE(parsed.ok()) << parsed.error_line << ": " << parsed.error;
  ImportPlan plan;
  const std::optional<PlanFault> fault = PlanImport(parsed.content, &plan);
  EXPECT_FALSE(fault.has_value()) << fault->line << ": " << fault->message;
  return plan;
}

// Each body must parse, so the refusal comes from the planner. Lines count the header: in the
// first case it is 1, ["k"] is 2, its key record 3, and ["K"], the same name in other case, is
// refused at 4.
TEST(PlanImport, RefusesWhatTheExportsCannotBuild) {
  const struct {
    const char *body;
    int line;
    const char *error;
  } cases[] = {
      {"[\"k\"]\nkey\n[\"K\"]\nkey\n", 4, "second section"},
      {"[\"K\"]\nkey\nkey\n", 4, "second key record"},
      {"[\"K\"]\n", 2, "no records"},
      {"[\"K\"]\n\"V\" type=208 seq=1 data=\n\"v\" type=208 seq=1 data=\n", 4, "stands twice"},
      {"[\"K\"]\n\"V\" type=208 seq=1 data=\n\"V\" type=209 seq=2 data=\n", 4,
       "only the first instance can differ"},
      {"[\"K\"]\nkey\n\"\" type=208 seq=0 data=\n", 4, "key record and a value without a name"},
  };
  // An empty section has no record to point at, so its fault names the section's own line, 2.
  for (const auto &c : cases) {
    const ExportParseResult parsed = ParseExport(std::string("orvreg export 1\n") + c.body);
    ASSERT_TRUE(parsed.ok()) << c.body;
    ImportPlan plan;
    const std::optional<PlanFault> fault = PlanImport(parsed.content, &plan);
    ASSERT_TRUE(fault.has_value()) << c.body;
    EXPECT_EQ(fault->line, c.line) << c.body;
    EXPECT_NE(fault->message.find(c.error), std::string::npos) << c.body << ": " << fault->message;
  }
}

TEST(PlanImport, WritesPlainKeysInFileOrder) {
  const ImportPlan plan = PlanOf(
      "[\"soft\\\\acme\"]\nkey\n\"a\" type=208 seq=0 data=01\n"
      "\"L\" type=209 seq=0 data=\n\"L\" type=209 seq=1 data=02\n");
  ASSERT_EQ(plan.keys.size(), 1u);
  const PlannedKey &key = plan.keys[0];
  // The file escapes the backslash, so soft\\acme in it is one separator in the name; the planned
  // name is in capitals.
  EXPECT_EQ(key.name, "SOFT\\ACME");
  EXPECT_TRUE(key.in_text_order);
  EXPECT_TRUE(plan.mergeable);
  ASSERT_EQ(key.values.size(), 2u);
  EXPECT_TRUE(key.values[0].single);
  EXPECT_EQ(key.values[0].name, "A");
  EXPECT_FALSE(key.values[1].single);
  // Positions count the section's records from 0: the key record is 0, "a" is 1 and the two "L"
  // records are 2 and 3. The key record is in record_count as well.
  EXPECT_EQ(key.values[1].node_position, (std::vector<int>{2, 3}));
  EXPECT_EQ(plan.record_count, 4u);
}

TEST(PlanImport, WritesGapsAsNodesThatAreDeletedAgain) {
  // Sequences 2 and 5 come from a list of six whose four lowest go again.
  const ImportPlan plan = PlanOf(
      "[\"K\"]\n\"V\" type=208 seq=2 data=aa\n\"W\" type=208 seq=0 data=\n"
      "\"V\" type=208 seq=5 data=bb\n");
  const PlannedKey &key = plan.keys[0];
  EXPECT_FALSE(key.in_text_order);
  EXPECT_FALSE(plan.mergeable);
  EXPECT_EQ(plan.first_unmergeable_line, 3);
  const PlannedValue &value = key.values[0];
  // The index is the sequence and the entry is the record's position in the section, -1 where no
  // record has that sequence. Places 0, 1, 3 and 4 are empty, which makes the four deleted nodes.
  EXPECT_EQ(value.node_position, (std::vector<int>{-1, -1, 0, -1, -1, 2}));
  EXPECT_EQ(value.deleted_nodes, 4);
  EXPECT_EQ(value.node_data[2], "\xaa");
  EXPECT_EQ(value.node_data[5], "\xbb");
  EXPECT_FALSE(value.replace_first);
}

TEST(PlanImport, ReplacesAFirstInstanceThatRepeatsSequenceZero) {
  const ImportPlan plan = PlanOf(
      "[\"K\"]\n\"D\" type=210 seq=0 data=7a\n\"D\" type=208 seq=0 data=78\n"
      "\"D\" type=208 seq=1 data=79\n");
  const PlannedValue &value = plan.keys[0].values[0];
  EXPECT_TRUE(value.replace_first);
  EXPECT_EQ(value.first_record.type, 210);
  // The first instance differs in type from the rest, so the list is built with type 208 and its
  // first place is then replaced by the record of type 210.
  EXPECT_EQ(value.list_type, 208);
  // Sequences 0 and 1 are taken, so the stand-in for the first place gets 2.
  EXPECT_EQ(value.node_position, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(value.deleted_nodes, 0);
}

TEST(PlanImport, MovesTheStandInIntoAGapWhenThereIsOne) {
  const ImportPlan plan =
      PlanOf("[\"K\"]\n\"D\" type=209 seq=0 data=\n\"D\" type=208 seq=2 data=\n");
  const PlannedValue &value = plan.keys[0].values[0];
  EXPECT_TRUE(value.replace_first);
  // The list of type 208 holds sequence 2 alone, so place 0 is free for the record of type 209.
  // Place 1 stays empty and is the one node deleted.
  EXPECT_EQ(value.node_position, (std::vector<int>{0, -1, 1}));
  EXPECT_EQ(value.deleted_nodes, 1);
}

TEST(PlanImport, KeepsAKeyRecordThatIsNotFirst) {
  const ImportPlan plan = PlanOf("[\"K\"]\n\"V\" type=208 seq=0 data=\nkey\n");
  const PlannedKey &key = plan.keys[0];
  // The value is record 0 and the key record 1, which is enough to take the key out of text order.
  EXPECT_EQ(key.key_record_position, 1);
  EXPECT_FALSE(key.in_text_order);
  // Read back from the records, the key record stands where the file has it.
  ASSERT_EQ(key.target.records.size(), 2u);
  EXPECT_FALSE(key.target.records[0].is_key_record);
  EXPECT_TRUE(key.target.records[1].is_key_record);
}

}  // namespace
}  // namespace orvreg
