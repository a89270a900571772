// The file identity a placeholder carries, and the identity of the agent's own folders.
#include "cfapi/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yavorn::cfapi {
namespace {

// Copies the characters unchanged, so a case can hold a NUL or bytes that are not UTF-8.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

TEST(FileIdentity, EncodesFourFieldsAndParsesThemBack) {
  const FileIdentity plain = FileIdentity::new_identity("o", "e");
  // A missing project still takes its place as an empty field between two bars, so the text keeps
  // four fields. Parsing gives that empty field back as no project, not as an empty string.
  EXPECT_EQ(text(plain.encode()), "yavorn1|o||e");
  EXPECT_EQ(FileIdentity::parse(plain.encode()), plain);
  EXPECT_FALSE(plain.project.has_value());

  const FileIdentity in_project = FileIdentity::with_project("o", "p", "e");
  EXPECT_EQ(text(in_project.encode()), "yavorn1|o|p|e");
  EXPECT_EQ(FileIdentity::parse(in_project.encode()), in_project);

  // Ids are kept exactly: no trimming, no case folding, any non-control character.
  const FileIdentity odd = FileIdentity::with_project(" Org ", "Pröject", "inbox-1:inbox");
  const auto parsed = FileIdentity::parse(odd.encode());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->organisation, " Org ");
  EXPECT_EQ(parsed->project, "Pröject");
  EXPECT_EQ(parsed->entity, "inbox-1:inbox");
}

TEST(FileIdentity, AnythingElseParsesToNone) {
  // An empty project is allowed, but an empty organisation or entity is not. The NUL case passes
  // its length, 14, because a string built from the bare literal would stop before the NUL and
  // hold the valid 13-byte identity. C0 AF is a two-byte spelling of a slash and ED A0 80 spells
  // U+D800; strict UTF-8 allows neither. U+0085 is well-formed but is a control character, like
  // the tab and DEL.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"five fields", "yavorn1|o|p|e|"},
      {"three fields", "yavorn1|o|p"},
      {"an empty organisation", "yavorn1||p|e"},
      {"an empty entity", "yavorn1|o|p|"},
      {"the form in another case", "Yavorn1|o|p|e"},
      {"another form", "yavorn2|o|p|e"},
      {"a projected folder", "yavorn1-projected|Projects"},
      {"not UTF-8", "yavorn1|o\xFF|p|e"},
      {"a cut sequence", "yavorn1|o|p|e\xC3"},
      {"an overlong form", "yavorn1|o|p|e\xC0\xAF"},
      {"a surrogate", "yavorn1|o|p|e\xED\xA0\x80"},
      {"a tab", "yavorn1|o|p\t|e"},
      {"a line break", "yavorn1|o\n|p|e"},
      {"a NUL", std::string("yavorn1|o|p|e\0", 14)},
      {"DEL", "yavorn1|o|p|e\x7F"},
      {"U+0085", "yavorn1|o|p|e\xC2\x85"},
      {"nothing", ""},
  };
  for (const auto& [what, identity] : cases)
    EXPECT_FALSE(FileIdentity::parse(bytes(identity))) << what;
  // U+00A0 is past the control characters.
  EXPECT_TRUE(FileIdentity::parse(bytes("yavorn1|o|p|e\xC2\xA0")));
}

TEST(FileIdentity, LongIdentitiesAreCutTo4096Bytes) {
  const FileIdentity long_entity = FileIdentity::new_identity("org", std::string(5000, 'e'));
  const auto encoded = long_entity.encode();
  ASSERT_EQ(encoded.size(), kMaxIdentityBytes);
  const auto parsed = FileIdentity::parse(encoded);
  ASSERT_TRUE(parsed);
  // The prefix takes 13 bytes, which leaves 4083 of the 5000 letters. Nothing marks the cut: the
  // shortened identity parses without complaint, but its entity differs from the one encoded.
  EXPECT_EQ(parsed->entity, std::string(4096 - std::string("yavorn1|org||").size(), 'e'));

  // A cut inside a two-byte character leaves bytes that are not UTF-8.
  std::string entity;
  while (entity.size() < 5000) entity += "\xC3\xA9";
  // After 13 bytes of prefix, 4083 remain for two-byte characters: 2041 whole ones and a lone
  // first byte. The test depends on this odd length, so a change to the prefix must keep it odd.
  ASSERT_EQ(std::string("yavorn1|org||").size() % 2, 1u);
  const auto split = FileIdentity::new_identity("org", entity).encode();
  ASSERT_EQ(split.size(), kMaxIdentityBytes);
  EXPECT_FALSE(FileIdentity::parse(split)) << "an odd prefix leaves half a character at the cut";
  // One more letter makes the prefix 14 bytes, and the 4082 left hold exactly 2041 characters.
  const auto whole = FileIdentity::new_identity("orga", entity).encode();
  ASSERT_EQ(whole.size(), kMaxIdentityBytes);
  const auto parsed_whole = FileIdentity::parse(whole);
  ASSERT_TRUE(parsed_whole) << "an even prefix ends the cut on a whole character";
  EXPECT_EQ(parsed_whole->entity.size(), 4096 - std::string("yavorn1|orga||").size());
}

TEST(ProjectedIdentity, NamesTheFolderAndIsNoFileIdentity) {
  EXPECT_EQ(text(projected_identity("Projects")), "yavorn1-projected|Projects");
  EXPECT_EQ(text(projected_identity("Organisation/Reports")),
            "yavorn1-projected|Organisation/Reports");
  // The first field is not the plain form word and there are two fields where parse wants four, so
  // the agent's own folders cannot be taken for files.
  EXPECT_FALSE(FileIdentity::parse(projected_identity("Organisation/Reports")));
  // The 4096-byte limit covers the form word and bar as well, so a long path loses its end.
  const auto long_path = projected_identity(std::string(5000, 'p'));
  EXPECT_EQ(long_path.size(), kMaxIdentityBytes);
}

}  // namespace
}  // namespace yavorn::cfapi
