/*
 * Checks that a note's audio path resolves only to places below its media root, first by the text
 * of the path and then with a real symbolic link on disk.
 */
#include "core/chat/VoiceNote.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(VoiceNoteTest, AudioFileStaysInsideTheMediaRoot) {
    VoiceNote note;
    note.mediaRoot = "/data/Message";
    EXPECT_EQ(note.audioFile(), std::nullopt);
    note.mediaPath = "Media/abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    note.mediaPath = "/Media/abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    note.mediaPath = "Media/./abc/../abc/1.opus";
    EXPECT_EQ(note.audioFile(), fs::path("/data/Message/Media/abc/1.opus"));
    // Each of these climbs above the root once its dots are resolved: Media/../../Other/1.opus
    // goes down one level and up two, which ends in /data/Other.
    for (const char* escaping : {"../../etc/passwd", "Media/../../Other/1.opus", "/.."}) {
        note.mediaPath = escaping;
        EXPECT_EQ(note.audioFile(), std::nullopt) << escaping;
    }
}

TEST(VoiceNoteTest, ALinkInsideTheMediaRootCannotLeadOutOfIt) {
    test::TempDir dir;
    fs::create_directories(dir / "Message" / "Media");
    test::writeFile(dir / "secret", "not a voice note");
    // The text of the path stays below the root here, so a check of the text alone would accept
    // it. Following the link shows that the target is outside.
    fs::create_symlink(dir / "secret", dir / "Message" / "Media" / "1.opus");
    VoiceNote note;
    note.mediaRoot = dir / "Message";
    note.mediaPath = "Media/1.opus";
    EXPECT_EQ(note.audioFile(), std::nullopt);
}

}  // namespace
}  // namespace quorvel
