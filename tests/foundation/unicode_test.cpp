// Unicode file names: wrapping under a character set that cannot hold them, and real files opened,
// read, seeked and written through the wrapped names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation_util.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/unicodeprotocol.h"

namespace {

using qvtest::TempDir;

// Sets LC_ALL in the environment and then calls setlocale with an empty name, so the C library
// takes the locale from the environment; the assertion fails the test when that locale cannot be
// set.
void useLocale(const char* name) {
  ::setenv("LC_ALL", name, 1);
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << name;
}

// Each test starts under the "C" locale, whose character set cannot hold non-ASCII names, with the
// engine libraries loaded from the default path and a temporary directory in dir_.
class UnicodeNames : public testing::Test {
 protected:
  void SetUp() override {
    useLocale("C");
    qv::FFLoader().SetLibraryPath("");
    ASSERT_TRUE(qv::FFLoader().LoadSet(qv::EngineLibraries)) << qv::FFLoader().LastError();
  }
  TempDir dir_;
};

// Whether a name is wrapped depends on the locale in force, so each case sets its own before
// checking. For example, under "C" the name "/tmp/été.wav" is not ASCII, so it gets
// "unicode:utf8:" in front, while under C.UTF-8 the same name stays as it is. Names with a listed
// scheme, such as http, rtp or udp, stay unwrapped even with non-ASCII text.
TEST(UnicodeNameRules, WrappingUnderAsciiAndUtf8) {
  const struct {
    const char* locale;
    std::string name;
    bool wrapped;
  } cases[] = {
      {"C", "/tmp/plain-name.wav", false},
      {"C", "/tmp/\u00e9t\u00e9.wav", true},
      {"C", "relative/\u30c6\u30b9\u30c8.mp4", true},
      {"C", "http://\u4f8b\u3048.jp/\u00e9.wav", false},
      {"C", "rtp://192.0.2.1:5004/\u00fc", false},
      {"C", "udp://\u00fc", false},
      {"C", "HTTP://\u4f8b\u3048.jp/a.wav", true},  // the list of schemes is case-sensitive
      {"C", "C:\\\u00fc.wav", true},
      {"C", ":\u00fc", true},
      {"C", "unicode:utf8:/a/\u00e9", true},  // a user's name that looks like a wrapped one
      {"C.UTF-8", "unicode:utf8:a.mp4", true},
      {"C", "/tmp/\xff\xfe-not-utf8", true},
      {"C.UTF-8", "/tmp/\u00e9t\u00e9 \u30c6\u30b9\u30c8.wav", false},
      {"C.UTF-8", "/tmp/\xff\xfe-not-utf8", false},  // the bytes name the file as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.name);
    useLocale(c.locale);
    EXPECT_EQ(qv::NeedsUnicodeName(c.name), c.wrapped);
    const std::string encoded = qv::EncodeFileName(c.name);
    EXPECT_EQ(encoded, c.wrapped ? "unicode:utf8:" + c.name : c.name);
    // An encoded name counts as a unicode name when it was wrapped, or when the input already
    // began with the prefix (rfind at position 0 tests for a prefix).
    EXPECT_EQ(qv::IsUnicodeName(encoded), c.wrapped || c.name.rfind("unicode:utf8:", 0) == 0);
    // Decoding is checked only for wrapped names, which must decode back to the original.
    if (c.wrapped) {
      EXPECT_EQ(qv::DecodeFileName(encoded), c.name);
    }
  }
}

// The bare prefix, the prefix without its last colon, and a prefix in other case are not unicode
// names and decode unchanged. Otherwise only the prefix is stripped, and later colons stay in the
// name.
TEST(UnicodeNameRules, WhatCountsAsAUnicodeName) {
  useLocale("C");
  const struct {
    const char* narrow;
    bool isUnicode;
    const char* decoded;
  } cases[] = {
      {"unicode:utf8:", false, "unicode:utf8:"},
      {"unicode:utf8:a", true, "a"},
      {"unicode:utf8:/x:y/z", true, "/x:y/z"},
      {"unicode:utf8", false, "unicode:utf8"},
      {"UNICODE:utf8:abc", false, "UNICODE:utf8:abc"},
      {"/plain/name.wav", false, "/plain/name.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::IsUnicodeName(c.narrow), c.isUnicode) << c.narrow;
    EXPECT_EQ(qv::DecodeFileName(c.narrow), c.decoded) << c.narrow;
  }
}

// Reads every packet of the first stream; returns the bytes and the first packet's pts.
std::string readAll(AVFormatContext* ic, int64_t* firstPts = nullptr) {
  // Reads until av_read_frame returns a negative value (end of file or error), appending each
  // payload and unreferencing the packet before it is reused; firstPts is set from the first
  // packet only, and only when it is non-null.
  std::string data;
  AVPacket* pkt = ff::avcodec.av_packet_alloc();
  bool first = true;
  while (ff::avformat.av_read_frame(ic, pkt) >= 0) {
    if (first && firstPts) *firstPts = pkt->pts;
    first = false;
    data.append(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
    ff::avcodec.av_packet_unref(pkt);
  }
  ff::avcodec.av_packet_free(&pkt);
  return data;
}

// Gives the raw bytes of the samples from index from onward, two bytes per sample; from must not
// exceed s.size().
std::string sampleBytes(const std::vector<int16_t>& s, size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(s.data() + from), (s.size() - from) * 2);
}

TEST_F(UnicodeNames, WrappedFileOpensReadsAndSeeks) {
  const std::string name = dir_ / "\u0442\u043e\u043d-\u00e9\u97f3.wav";
  const auto samples = qvtest::patternSamples(8000);
  ASSERT_TRUE(qvtest::writeWav(name, samples, 8000));
  const std::string encoded = qv::EncodeFileName(name);
  ASSERT_EQ(encoded, "unicode:utf8:" + name);

  AVFormatContext* ic = nullptr;
  ASSERT_EQ(qv::OpenInputFile(&ic, encoded, nullptr, nullptr), 0);
  {
    // Stream info is looked up while CodecLock is held.
    std::lock_guard<std::recursive_mutex> lock(qv::CodecLock());
    ASSERT_GE(ff::avformat.avformat_find_stream_info(ic, nullptr), 0);
  }
  // ic->url keeps the wrapped name; decoding it gives back the path.
  EXPECT_EQ(qv::DecodeFileName(ic->url), name);
  EXPECT_STREQ(ic->iformat->name, "wav");
  // The expected size is 44 bytes plus two bytes per sample.
  EXPECT_EQ(ff::avformat.avio_size(ic->pb), static_cast<int64_t>(44 + samples.size() * 2));
  EXPECT_EQ(readAll(ic), sampleBytes(samples));

  ASSERT_GE(ff::avformat.av_seek_frame(ic, 0, 0, AVSEEK_FLAG_BACKWARD), 0);
  EXPECT_EQ(readAll(ic), sampleBytes(samples));
  // min, target and max are all 4000, and the check of tail uses pts as a sample index. The
  // demuxer may land at or before 4000, so the tail must match the samples from the landed pts,
  // and pts must not pass 4000.
  ASSERT_GE(ff::avformat.avformat_seek_file(ic, 0, 4000, 4000, 4000, 0), 0);
  int64_t pts = -1;
  std::string tail = readAll(ic, &pts);
  ASSERT_GE(pts, 0);
  EXPECT_EQ(tail, sampleBytes(samples, static_cast<size_t>(pts)));
  EXPECT_LE(pts, 4000);

  // CloseInputFile also resets the caller's pointer to null.
  qv::CloseInputFile(&ic);
  EXPECT_EQ(ic, nullptr);
}

// The cases are a missing wrapped name, a file of non-media bytes, a missing plain name and a
// directory. Each open must return a negative code and leave ic null; CloseInputFile is then
// called with that null pointer.
TEST_F(UnicodeNames, OpenFailuresLeaveNoContext) {
  const std::string garbage = dir_ / "\u00e9-not-media.wav";
  std::ofstream(garbage) << std::string(4096, '\x5a');
  const std::string plainMissing = dir_ / "missing.wav";
  const struct {
    std::string name;
  } cases[] = {{dir_ / "\u00e9-missing.wav"}, {garbage}, {plainMissing}, {dir_.path() + "/\u00e9"}};
  // The directory is created after the cases are listed but before any open runs, so the last case
  // names an existing folder.
  std::filesystem::create_directory(dir_.path() + "/\u00e9");  // a folder is no file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AVFormatContext* ic = nullptr;
    EXPECT_LT(qv::OpenInputFile(&ic, qv::EncodeFileName(c.name), nullptr, nullptr), 0);
    EXPECT_EQ(ic, nullptr);
    qv::CloseInputFile(&ic);
  }
}

// Each file first holds 100000 bytes, and the output is only 800 samples (1600 bytes plus header).
// A size under 2000 therefore shows the old content was replaced, not overwritten in place.
TEST_F(UnicodeNames, OutputReplacesAnExistingFile) {
  for (const std::string& name : {dir_ / "\u51fa\u529b-\u00e9.wav", dir_ / "plain-out.wav"}) {
    SCOPED_TRACE(name);
    std::ofstream(name, std::ios::binary) << std::string(100000, 'x');
    const std::string encoded = qv::EncodeFileName(name);

    AVFormatContext* oc = nullptr;
    ASSERT_GE(ff::avformat.avformat_alloc_output_context2(&oc, nullptr, "wav", encoded.c_str()), 0);
    oc->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* st = ff::avformat.avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    ff::avutil.av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 8000};
    // The IO is opened from the encoded name after the stream is configured and before the header
    // is written.
    ASSERT_EQ(qv::OpenOutputIO(oc, encoded, nullptr), 0);
    ASSERT_GE(ff::avformat.avformat_write_header(oc, nullptr), 0);

    const auto samples = qvtest::patternSamples(800);
    AVPacket* pkt = ff::avcodec.av_packet_alloc();
    ASSERT_EQ(ff::avcodec.av_new_packet(pkt, static_cast<int>(samples.size() * 2)), 0);
    std::memcpy(pkt->data, samples.data(), samples.size() * 2);
    pkt->pts = pkt->dts = 0;
    // The duration is in samples, matching the 1/8000 time base.
    pkt->duration = static_cast<int64_t>(samples.size());
    pkt->stream_index = 0;
    ASSERT_GE(ff::avformat.av_interleaved_write_frame(oc, pkt), 0);
    ff::avcodec.av_packet_free(&pkt);
    ASSERT_GE(ff::avformat.av_write_trailer(oc), 0);
    // After closing, oc->pb must be null; the context itself is freed separately.
    qv::CloseOutputIO(oc);
    EXPECT_EQ(oc->pb, nullptr);
    ff::avformat.avformat_free_context(oc);

    EXPECT_LT(std::filesystem::file_size(name), 2000u);
    AVFormatContext* ic = nullptr;
    ASSERT_EQ(qv::OpenInputFile(&ic, encoded, nullptr, nullptr), 0);
    EXPECT_EQ(readAll(ic), sampleBytes(samples));
    qv::CloseInputFile(&ic);
  }
}

TEST_F(UnicodeNames, FileOperationsOnALargeSparseFile) {
  const std::string name = dir_ / "\u5927-\u00e9.bin";
  // 5 GiB plus 123 bytes is past any 32-bit offset, so every seek below needs 64-bit positions.
  // ftruncate sizes the file without writing data.
  const int64_t size = (int64_t{5} << 30) + 123;
  {
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  const std::string encoded = qv::EncodeFileName(name);
  qv::unicodeio::File* f = nullptr;
  ASSERT_EQ(qv::unicodeio::Open(&f, encoded.c_str(), AVIO_FLAG_READ), 0);
  // AVSEEK_SIZE reports the size.
  EXPECT_EQ(qv::unicodeio::Seek(f, 0, AVSEEK_SIZE), size);
  EXPECT_EQ(qv::unicodeio::Seek(f, 0, SEEK_END), size);
  EXPECT_EQ(qv::unicodeio::Seek(f, (int64_t{4} << 30) + 7, SEEK_SET), (int64_t{4} << 30) + 7);
  // From 4 GiB + 7, moving back by 7 lands exactly on 4 GiB.
  EXPECT_EQ(qv::unicodeio::Seek(f, -7, SEEK_CUR), int64_t{4} << 30);
  // A negative absolute target fails with -1.
  EXPECT_EQ(qv::unicodeio::Seek(f, -1, SEEK_SET), -1);
  uint8_t buf[16];
  EXPECT_EQ(qv::unicodeio::Read(f, buf, sizeof buf), 16);
  EXPECT_EQ(qv::unicodeio::Seek(f, 0, SEEK_END), size);
  // At the end of the file, reading gives 0 bytes.
  EXPECT_EQ(qv::unicodeio::Read(f, buf, sizeof buf), 0);
  EXPECT_EQ(qv::unicodeio::Write(f, buf, 4), -1);  // opened for reading only
  qv::unicodeio::Close(f);

  // Opening for writing replaces; a missing file cannot be opened for reading.
  ASSERT_EQ(qv::unicodeio::Open(&f, encoded.c_str(), AVIO_FLAG_WRITE), 0);
  // Opening for writing empties the file, so its size is 0 before the 4-byte write and exactly 4
  // afterwards.
  EXPECT_EQ(qv::unicodeio::Seek(f, 0, AVSEEK_SIZE), 0);
  EXPECT_EQ(qv::unicodeio::Write(f, buf, 4), 4);
  qv::unicodeio::Close(f);
  EXPECT_EQ(std::filesystem::file_size(name), 4u);
  const std::string missing = qv::EncodeFileName(dir_ / "\u00e9-missing");
  // A missing wrapped name opened for reading returns -2 and leaves f null.
  EXPECT_EQ(qv::unicodeio::Open(&f, missing.c_str(), AVIO_FLAG_READ), -2);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
