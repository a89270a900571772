// The organisation list and a drive's project list: the answers, their elements, both forms.

#include "wire/organisation.h"

#include <gtest/gtest.h>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// Wraps a list as the whole answer, so a table row can state its elements directly. The list is
// taken by value and moved on, without a second copy.
OrganisationsResponse organisations(std::vector<Organisation> list) {
  return OrganisationsResponse{std::move(list)};
}

// The same shorthand for the project answer.
DriveProjectsResponse projects(std::vector<DriveProject> list) {
  return DriveProjectsResponse{std::move(list)};
}

TEST(OrganisationLists, ReadWithTheirDefaultsAndRefusals) {
  // The list has a default: `{}` and `[]` both read as no organisations. An absent
  // `desktopDriveEnabled` likewise becomes false, but an explicit null is refused, because a
  // default stands in for a key left out and not for a wrong value. The array form nests: the
  // outer bracket is the answer and the inner one its list, so an object directly inside the outer
  // bracket is refused at column 1.
  const ReadCase<OrganisationsResponse> cases[] = {
      {"{}", organisations({})},
      {"[]", organisations({})},
      {R"({"organisations":[]})", organisations({})},
      // Elements in either form, in the service's order; a repeated id is not looked for.
      {R"({"organisations":[{"id":"a","name":"A","desktopDriveEnabled":true},["a","B"],)"
       R"({"name":"","id":"c","extra":{"x":[{}]}}]})",
       organisations({{"a", "A", true}, {"a", "B", false}, {"c", "", false}})},
      // The array form's one element is the list itself.
      {R"([[{"id":"a","name":"A"}]])", organisations({{"a", "A", false}})},
      {R"([{"id":"a","name":"A"}])", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"({"organisations":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      // One unreadable organisation fails the whole answer.
      {R"({"organisations":[{"id":"a","name":"b","desktopDriveEnabled":null}]})",
       "invalid type: null, expected a boolean at line 1 column 65"},
      {R"({"organisations":[["a","b",true],{"id":"c"}]})",
       "missing field `name` at line 1 column 43"},
      {R"({"organisations":[],"organisations":[]})",
       "duplicate field `organisations` at line 1 column 35"},
  };
  check_reads(cases);
}

TEST(ProjectLists, ReadWithTheirDefaultsAndRefusals) {
  // Unlike the organisations, `projects` is required, so `{}` and `[]` are refused while `[[]]` is
  // an empty list. An array with too many elements is refused at the first extra one: in `[[],1]`
  // that is the `1` at column 5. Unknown keys such as `total` are passed over.
  const ReadCase<DriveProjectsResponse> cases[] = {
      {R"({"projects":[]})", projects({})},
      {R"({"projects":[{"folderName":"F","id":"p","name":"N"},["q","M","G"]],"total":2})",
       projects({{"p", "N", "F"}, {"q", "M", "G"}})},
      {"[[]]", projects({})},
      {"{}", "missing field `projects` at line 1 column 2"},
      {"[]",
       "invalid length 0, expected struct DriveProjectsResponse with 1 element at line 1 column 2"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {R"({"projects":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      // Required keys in the order id, name, folderName.
      {R"({"projects":[{"id":"p","name":"n"}]})", "missing field `folderName` at line 1 column 34"},
      {R"({"projects":[{"id":"p"}]})", "missing field `name` at line 1 column 23"},
      {R"({"projects":[{"id":"p","name":"n","folderName":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {R"({"projects":[["p","n","f","x"]]})", "trailing characters at line 1 column 27"},
  };
  check_reads(cases);
}

TEST(ProjectLists, ProjectsReadAloneInEitherForm) {
  // The three fields of a project are required, so its array form cannot stop early: `["p","n"]`
  // is refused at column 9 with the length found, 2.
  const ReadCase<DriveProject> cases[] = {
      {R"(["p","n","f"])", DriveProject{"p", "n", "f"}},
      {R"(["p","n"])",
       "invalid length 2, expected struct DriveProject with 3 elements at line 1 column 9"},
      {"null", "invalid type: null, expected struct DriveProject at line 1 column 4"},
  };
  check_reads(cases);
}

TEST(OrganisationLists, ListReadersKeepTheArrayOrder) {
  // `b` comes before `a`, so a reader that sorted by id would fail the comparison, and the two
  // elements use different forms to show that the form is chosen for each element.
  JsonReader orgs(R"([["b","B"],{"id":"a","name":"A","desktopDriveEnabled":true}])");
  std::vector<Organisation> org_list;
  ASSERT_TRUE(Organisation::read_list(orgs, org_list)) << orgs.error().text();
  EXPECT_EQ(org_list, (std::vector<Organisation>{{"b", "B", false}, {"a", "A", true}}));

  // The first element reads well, so the refusal must come from the second, whose string ends at
  // column 18. What the output list holds after a failure is not checked, so nothing should rely
  // on it.
  JsonReader bad(R"([["p","n","f"],"q"])");
  std::vector<DriveProject> project_list;
  EXPECT_FALSE(DriveProject::read_list(bad, project_list));
  EXPECT_EQ(bad.error().text(),
            R"(invalid type: string "q", expected struct DriveProject at line 1 column 18)");
}

}  // namespace
}  // namespace yavorn::wire
