#include "core/chat/VoiceNote.h"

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
}

}  // namespace
}  // namespace quorvel
