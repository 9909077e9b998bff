#include "platform/font_lookup.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct LookupCase {
    const char16_t* face;
    bool bold;
    bool italic;
    const char* fileEnding;  // the end of the file path
    bool synthesiseBold;
    bool synthesiseItalic;
};

TEST(FontLookup, ResolvesFacesAndSaysWhatMustBeImitated) {
    const LookupCase cases[] = {
        {u"Arial", false, false, "LiberationSans-Regular.ttf", false, false},
        {u"Arial", true, false, "LiberationSans-Bold.ttf", false, false},
        {u"Arial", true, true, "LiberationSans-BoldItalic.ttf", false, false},
        {u"Liberation Serif", false, true, "LiberationSerif-Italic.ttf", false, false},
        {u"WenQuanYi Micro Hei", true, true, "wqy-microhei.ttc", true, true},
    };
    for (const LookupCase& c : cases) {
        const auto file = FindFontFile(c.face, c.bold, c.italic);
        ASSERT_TRUE(file);
        const std::string& path = file->path;
        const std::string ending = c.fileEnding;
        ASSERT_GE(path.size(), ending.size()) << path;
        EXPECT_EQ(path.substr(path.size() - ending.size()), ending);
        EXPECT_EQ(file->synthesiseBold, c.synthesiseBold) << path;
        EXPECT_EQ(file->synthesiseItalic, c.synthesiseItalic) << path;
        EXPECT_EQ(file->Synthetic(), c.synthesiseBold || c.synthesiseItalic);
    }
}

TEST(FontLookup, UnknownAndEmptyFacesStillFindAFile) {
    EXPECT_TRUE(FindFontFile(u"No Such Face Anywhere", false, false));
    EXPECT_TRUE(FindFontFile(u"", false, false));
}

TEST(FontLookup, UnknownFaceResolvesToTheDefaultSansFace) {
    const auto unknown = FindFontFile(u"No Such Face Anywhere", true, false);
    const auto fallback = FindFontFile(u"", true, false);
    ASSERT_TRUE(unknown && fallback);
    EXPECT_EQ(unknown->path, fallback->path);
    EXPECT_EQ(unknown->faceIndex, fallback->faceIndex);
    EXPECT_EQ(unknown->synthesiseBold, fallback->synthesiseBold);
}

// A face name comes from a map: naming a font file, climbing folders or writing lookup-pattern
// syntax (a style, a size, a second family) must not choose the file; such names are unknown
// faces and resolve as one.
TEST(FontLookup, FaceNamesThatLookLikePathsOrPatternsAreJustUnknownFaces) {
    const auto boldSerif = FindFontFile(u"Liberation Serif", true, false);
    const auto fallback = FindFontFile(u"", false, false);
    ASSERT_TRUE(boldSerif && fallback);
    std::u16string boldSerifPath(boldSerif->path.begin(), boldSerif->path.end());  // ASCII path
    const std::u16string names[] = {
        boldSerifPath,
        u"../../../../" + boldSerifPath,
        u"Liberation Serif:style=Bold",
        u"Liberation Serif:weight=200:file=" + boldSerifPath,
        u"Liberation Serif-72",
        u"Liberation Serif,Liberation Mono",
        std::u16string(u"\0Liberation Serif", 17),
    };
    for (const std::u16string& name : names) {
        const auto file = FindFontFile(name, false, false);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->path, fallback->path) << std::string(name.begin(), name.end());
    }
}

TEST(FontLookup, FallbackCoversChineseCharacters) {
    const auto file = FindFallbackFontFile(U'\u4e2d', false, false);
    ASSERT_TRUE(file);
    EXPECT_NE(file->path.find("wqy"), std::string::npos) << file->path;
    EXPECT_FALSE(FindFallbackFontFile(0x10fffd, false, false));  // private use: nobody has it
}

// A text from a map may hold any number of code points no installed face has (private use,
// unassigned): asking for them must not make the kept answers grow, nor find a face.
TEST(FontLookup, CodePointsNoFaceHasLeaveNoAnswerBehind) {
    ASSERT_FALSE(FindFallbackFontFile(0x10fffd, false, false));
    const std::size_t kept = CachedFontAnswersForTests();
    for (char32_t c = 0x10fe00; c < 0x10fe40; ++c) {
        EXPECT_FALSE(FindFallbackFontFile(c, (c & 1) != 0, (c & 2) != 0)) << std::hex << unsigned(c);
    }
    EXPECT_EQ(CachedFontAnswersForTests(), kept);
    EXPECT_TRUE(FindFallbackFontFile(U'\u4e2d', true, false));
}

}  // namespace
}  // namespace platform
