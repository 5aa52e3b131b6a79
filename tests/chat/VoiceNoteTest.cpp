/*
 * Checks how a VoiceNote turns its media root and stored media path into a file, and that the
 * result cannot lie outside the root. audioFile gives the path or nothing, while findAudioFile
 * gives the path or an error with the reason. The first test works on paths alone; the other two
 * build real folders, because links and permissions show only on disk.
 */
#include "core/chat/VoiceNote.h"
#include "tests/support/TempDir.h"
#include "tests/support/WithoutPrivilege.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(VoiceNoteTest, AudioFileStaysInsideTheMediaRoot) {
    VoiceNote note;
    note.mediaRoot = "/data/Message";
    // Without a media path, as for a note not yet downloaded, there is no file to name.
    EXPECT_EQ(note.audioFile(), std::nullopt);
    note.mediaPath = "Media/abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    // Joining an absolute path with the filesystem library would discard the root, so a leading
    // slash has to be read as relative to it.
    note.mediaPath = "/Media/abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    note.mediaPath = "Media/./abc/../abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    // Dots are judged by where they end: "Media/./abc/../abc" stays inside, while
    // "Media/../../Other" climbs to /data/Other.
    for (const char* escaping : {"../../etc/passwd", "Media/../../Other/1.opus", "/.."}) {
        note.mediaPath = escaping;
        EXPECT_EQ(note.audioFile(), std::nullopt) << escaping;
    }
}

TEST(VoiceNoteTest, ALinkInsideTheMediaRootCannotLeadOutOfIt) {
    test::TempDir dir;
    fs::create_directories(dir / "Message" / "Media");
    test::writeFile(dir / "secret", "not a voice note");
    // The path text stays within the root, so only following the link shows that it leads to the
    // file beside Message.
    fs::create_symlink(dir / "secret", dir / "Message" / "Media" / "1.opus");
    VoiceNote note;
    note.mediaRoot = dir / "Message";
    note.mediaPath = "Media/1.opus";
    EXPECT_EQ(note.audioFile(), std::nullopt);
}

// A media folder the user could not look into was reported as a path leading outside it.
TEST(VoiceNoteTest, AnUnreadableMediaFolderIsToldApartFromAPathLeadingOutOfIt) {
    test::TempDir dir;
    fs::create_directories(dir / "Message" / "Media");
    test::writeFile(dir / "Message" / "Media" / "1.opus", "voice");
    VoiceNote note;
    note.mediaRoot = dir / "Message";
    const struct {
        const char* mediaPath;
        fs::perms mediaFolder;
        const char* problem;  // none when the file is found
    } cases[] = {
        {"Media/1.opus", fs::perms::owner_all, nullptr},
        {"Media/1.opus", fs::perms::none, "WhatsApp's media folder cannot be read: Permission denied"},
        {"../1.opus", fs::perms::owner_all, "The voice note's file lies outside WhatsApp's media folder"},
        {"../1.opus", fs::perms::none, "The voice note's file lies outside WhatsApp's media folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mediaPath);
        note.mediaPath = c.mediaPath;
        fs::permissions(dir / "Message" / "Media", c.mediaFolder);
        // Root ignores permission bits, so privilege is given up for this call. The lambda limits
        // that to the lookup and ends it before the permissions are restored.
        const auto found = [&] {
            const test::WithoutPrivilege user;
            return note.findAudioFile();
        }();
        // Restored before the assertions, which may return early, so that the folder can be opened
        // again for the next case and for clean-up.
        fs::permissions(dir / "Message" / "Media", fs::perms::owner_all);
        if (c.problem == nullptr) {
            ASSERT_TRUE(found.hasValue()) << found.error().description;
            EXPECT_EQ(found.value(), dir / "Message" / "Media" / "1.opus");
        } else {
            ASSERT_TRUE(found.isError());
            EXPECT_EQ(found.error().description, c.problem);
        }
    }
}

}  // namespace
}  // namespace quorvel
