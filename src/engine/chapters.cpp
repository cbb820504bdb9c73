// Chapters and attachments carried into an output; see chapters.h.
#include "engine/chapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "media/ffapi.h"
#include "media/ffloader.h"

namespace qv {

namespace {

std::string tag(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = ff::avutil.av_dict_get(d, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

// The writers that store chapters, as measured with the libraries of this release: Matroska and
// WebM, the MP4 family (a chapter list and a chapter text track), ASF (markers), NUT, MP3 (ID3
// chapter frames), Ogg Opus and the libraries' metadata text.
const char* const kChapterMuxers[] = {"matroska", "webm", "mov",  "mp4",        "ipod",
                                      "3gp",      "3g2",  "psp",  "ismv",       "f4v",
                                      "asf",      "asf_stream", "nut", "mp3",   "opus",
                                      "ffmetadata"};

}  // namespace

bool MuxerKeepsChapters(const std::string& muxer) {
  return std::find_if(std::begin(kChapterMuxers), std::end(kChapterMuxers),
                      [&](const char* m) { return muxer == m; }) != std::end(kChapterMuxers);
}

namespace {

// A new chapter at the end of out's list; null when out of memory.
AVChapter* appendChapter(AVFormatContext* out) {
  auto* chapter = static_cast<AVChapter*>(ff::avutil.av_mallocz(sizeof(AVChapter)));
  if (!chapter) return nullptr;
  auto** list = static_cast<AVChapter**>(
      ff::avutil.av_realloc(out->chapters, (out->nb_chapters + 1) * sizeof(AVChapter*)));
  if (!list) {
    ff::avutil.av_free(chapter);
    return nullptr;
  }
  out->chapters = list;
  out->chapters[out->nb_chapters++] = chapter;
  return chapter;
}

}  // namespace

int CopyChapters(const AVFormatContext* in, AVFormatContext* out, int64_t offsetUs,
                 int64_t lengthUs) {
  return CopyChapters(in, out, offsetUs, 0, lengthUs);
}

int CopyChapters(const AVFormatContext* in, AVFormatContext* out, int64_t offsetUs, int64_t fromUs,
                 int64_t toUs) {
  if (!in || !out || !in->nb_chapters) return 0;
  const AVRational us{1, 1000000};
  int added = 0;
  for (unsigned i = 0; i < in->nb_chapters; ++i) {
    const AVChapter* c = in->chapters[i];
    const int64_t offset = ff::avutil.av_rescale_q(offsetUs, us, c->time_base);
    const int64_t from = ff::avutil.av_rescale_q(std::max<int64_t>(fromUs, 0), us, c->time_base);
    int64_t start = c->start + offset;
    int64_t end = c->end + offset;
    if (end <= from && c->end > c->start) continue;
    start = std::max(start, from);
    if (toUs != INT64_MAX) {
      const int64_t to = ff::avutil.av_rescale_q(toUs, us, c->time_base);
      if (start >= to) continue;
      end = std::min(end, to);
    }
    end = std::max(end, start);
    AVChapter* chapter = appendChapter(out);
    if (!chapter) break;
    chapter->id = int64_t(out->nb_chapters);
    chapter->time_base = c->time_base;
    chapter->start = start;
    chapter->end = end;
    ff::avutil.av_dict_copy(&chapter->metadata, c->metadata, 0);
    ++added;
  }
  return added;
}

bool AddChapter(AVFormatContext* out, int64_t startUs, int64_t endUs, const std::string& title) {
  AVChapter* chapter = out ? appendChapter(out) : nullptr;
  if (!chapter) return false;
  chapter->id = int64_t(out->nb_chapters);
  chapter->time_base = AVRational{1, 1000000};
  chapter->start = startUs;
  chapter->end = std::max(endUs, startUs);
  if (!title.empty()) ff::avutil.av_dict_set(&chapter->metadata, "title", title.c_str(), 0);
  return true;
}

bool MuxerKeepsAttachments(const std::string& muxer) { return muxer == "matroska"; }

int CopyAttachments(const AVFormatContext* in, AVFormatContext* out) {
  int added = 0;
  for (unsigned i = 0; in && out && i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT || st->codecpar->extradata_size <= 0)
      continue;
    // The writer refuses a file without a name.
    if (tag(st->metadata, "filename").empty()) continue;
    AVStream* os = ff::avformat.avformat_new_stream(out, nullptr);
    if (!os) break;
    if (ff::avcodec.avcodec_parameters_copy(os->codecpar, st->codecpar) < 0) break;
    ff::avutil.av_dict_copy(&os->metadata, st->metadata, 0);
    os->disposition = st->disposition;
    ++added;
  }
  return added;
}

bool IsMp4Muxer(const std::string& muxer) {
  for (const char* m : {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "f4v"})
    if (muxer == m) return true;
  return false;
}

namespace {

// A box of an MP4 file: where its content starts and ends.
struct TBox {
  char Type[5] = "";
  int64_t Content = 0, End = 0;
};

// The box at `pos` that ends by `limit`; false at the end or for a damaged header.
bool readBox(int fd, int64_t pos, int64_t limit, TBox& box) {
  unsigned char h[16];
  if (pos + 8 > limit || ::pread(fd, h, 8, pos) != 8) return false;
  uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
  std::memcpy(box.Type, h + 4, 4);
  box.Type[4] = 0;
  int64_t header = 8;
  if (size == 1) {
    if (::pread(fd, h + 8, 8, pos + 8) != 8) return false;
    size = 0;
    for (int k = 8; k < 16; ++k) size = (size << 8) | h[k];
    header = 16;
  } else if (size == 0) {
    size = uint64_t(limit - pos);  // to the end
  }
  if (size < uint64_t(header) || pos + int64_t(size) > limit) return false;
  box.Content = pos + header;
  box.End = pos + int64_t(size);
  return true;
}

// The first box of `type` among the boxes in [from, limit), skipping `skip` of them.
bool findBox(int fd, int64_t from, int64_t limit, const char* type, int skip, TBox& found) {
  for (TBox box; readBox(fd, from, limit, box); from = box.End)
    if (std::strcmp(box.Type, type) == 0 && skip-- == 0) {
      found = box;
      return true;
    }
  return false;
}

}  // namespace

bool SwitchOffMp4Track(const std::string& path, int ordinal) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool done = false;
  TBox moov, trak, tkhd;
  if (::fstat(fd, &st) == 0 && findBox(fd, 0, st.st_size, "moov", 0, moov) &&
      findBox(fd, moov.Content, moov.End, "trak", ordinal, trak) &&
      findBox(fd, trak.Content, trak.End, "tkhd", 0, tkhd) && tkhd.End - tkhd.Content >= 4) {
    // Version (1 byte), then 24 bits of flags; bit 0 is "track enabled".
    unsigned char low = 0;
    if (::pread(fd, &low, 1, tkhd.Content + 3) == 1) {
      low = static_cast<unsigned char>(low & ~1u);
      done = ::pwrite(fd, &low, 1, tkhd.Content + 3) == 1;
    }
  }
  ::close(fd);
  return done;
}

}  // namespace qv
