// Inputs the fuzzer found, kept so the faults stay mended. Each is read every way the text layer
// reads a value: kept whole (`read_any`), read past whole (`check_value`), and skipped under a
// key outside a record; all three must refuse it alike.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/organisation.h"
#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

struct Finding {
  std::string input;
  // The refusal's message and the byte offset, within the input, where it stands.
  std::string message;
  std::size_t offset;
};

TEST(FuzzFindings, EveryReadingOfAValueRefusesItAlike) {
  const Finding findings[] = {
      // The text ended where a member must follow a comma: the skipper named it as the end of
      // an object, while a kept value named it as the end where a value must begin.
      {R"([{"":0,)", "EOF while parsing a value", 7},
      {"{\"a\":{\"b\":[1],\n ", "EOF while parsing a value", 16},
  };
  for (const Finding& f : findings) {
    SCOPED_TRACE("input: " + f.input);
    const std::string expected = make_read_error(f.input, f.offset, f.message).text();
    {
      JsonReader r(f.input);
      nlohmann::json value;
      EXPECT_FALSE(read_any(r, value, kDefaultDepthLimit) && r.finish());
      EXPECT_EQ(r.error().text(), expected);
    }
    {
      JsonReader r(f.input);
      EXPECT_FALSE(r.check_value() && r.finish());
      EXPECT_EQ(r.error().text(), expected);
    }
    const std::string prefix = R"({"id":"a","name":"b","x":)";
    const std::string skipped = prefix + f.input;
    EXPECT_EQ(test::refusal<Organisation>(skipped),
              make_read_error(skipped, prefix.size() + f.offset, f.message).text());
  }
}

}  // namespace
}  // namespace yavorn::wire
