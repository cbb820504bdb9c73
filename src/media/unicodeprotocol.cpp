#include "media/unicodeprotocol.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <atomic>

#include "media/ffapi.h"

namespace qv {

const char* const SchemeList = ":unicode:stream:gopher:http:pipe:rtp:tcp:udp:";

namespace {

bool isUtf8Codeset(const std::string& cs) {
  return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

// Converts between UTF-8 and the process's character set; false when a character has no form.
bool convert(const std::string& in, const char* to, const char* from, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  std::string src = in;
  char* inPtr = src.data();
  size_t inLeft = src.size();
  char buf[256];
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buf, sizeof buf - outLeft);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
    if (r != static_cast<size_t>(-1) && r > 0) {  // irreversible (substituted) conversions
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

bool toSystem(const std::string& utf8, std::string& narrow) {
  std::string cs = SystemCodeset();
  if (isUtf8Codeset(cs)) {
    narrow = utf8;
    return true;
  }
  return convert(utf8, cs.c_str(), "UTF-8", narrow);
}

bool fromSystem(const std::string& narrow, std::string& utf8) {
  std::string cs = SystemCodeset();
  if (isUtf8Codeset(cs)) {
    utf8 = narrow;
    return true;
  }
  return convert(narrow, "UTF-8", cs.c_str(), utf8);
}

// "unicode:utf8:NAME" -> NAME: everything up to the first ':' and then up to the next one goes.
std::string stripTwoSchemes(const std::string& s) {
  size_t a = s.find(':');
  if (a == std::string::npos) return s;
  size_t b = s.find(':', a + 1);
  if (b == std::string::npos) return s.substr(a + 1);
  return s.substr(b + 1);
}

}  // namespace

std::string SystemCodeset() {
  const char* cs = nl_langinfo(CODESET);
  return cs && *cs ? cs : "ANSI_X3.4-1968";
}

bool NeedsUnicodeName(const std::string& name) {
  // Every name given here is the user's: one that only looks like a wrapped name
  // ("unicode:utf8:x.mp4") is wrapped again, so that it names that very file and not x.mp4.
  if (name.compare(0, 8, "unicode:") == 0) return true;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    std::string scheme;
    if (toSystem(":" + name.substr(0, colon) + ":", scheme) &&
        std::strstr(SchemeList, scheme.c_str()) != nullptr)
      return false;
  }
  std::string narrow, back;
  if (!toSystem(name, narrow) || !fromSystem(narrow, back) || back != name) return true;
  // The file system keeps the name's bytes: a narrow form with other bytes names another file.
  return narrow != name;
}

std::string EncodeFileName(const std::string& name) {
  if (NeedsUnicodeName(name)) return std::string(kUnicodePrefix) + name;
  // Either the character set holds the name byte for byte, or it is an address of a scheme that
  // is never wrapped: the libraries take those in UTF-8, so the bytes go as they are (a
  // conversion would cut the address at its first character outside the character set).
  return name;
}

bool IsUnicodeName(const std::string& narrow) {
  return narrow.size() >= 14 && narrow.compare(0, 13, kUnicodePrefix) == 0;
}

std::string DecodeFileName(const std::string& narrow) {
  if (IsUnicodeName(narrow)) return stripTwoSchemes(narrow);
  // Any other name went to the libraries unchanged (see EncodeFileName).
  return narrow;
}

// ---- the five operations ------------------------------------------------------------------

namespace unicodeio {

struct File {
  int fd = -1;
};

int Open(File** out, const char* url, int flags) {
  *out = nullptr;
  std::string name = stripTwoSchemes(url ? url : "");
  int mode;
  if (!(flags & AVIO_FLAG_WRITE))
    mode = O_RDONLY;
  else if (!(flags & AVIO_FLAG_READ))
    mode = O_WRONLY | O_CREAT | O_TRUNC;
  else
    mode = O_RDWR | O_CREAT | O_TRUNC;
  int fd = ::open(name.c_str(), mode | O_CLOEXEC, 0666);
  if (fd < 0) return -2;  // errno tells why
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -2;
  }
  *out = new File{fd};
  return 0;
}

int Read(File* f, uint8_t* buf, int size) {
  for (;;) {
    ssize_t n = ::read(f->fd, buf, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int Write(File* f, const uint8_t* buf, int size) {
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(f->fd, buf + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return done;
}

int64_t Seek(File* f, int64_t pos, int whence) {
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }
  whence &= ~AVSEEK_FORCE;
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) return -1;
  off_t r = ::lseek(f->fd, static_cast<off_t>(pos), w);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void Close(File* f) {
  if (!f) return;
  if (f->fd >= 0) ::close(f->fd);
  delete f;
}

}  // namespace unicodeio

// ---- the I/O context around them ----------------------------------------------------------

namespace {

constexpr int kIOBufferSize = 64 * 1024;

int avioRead(void* opaque, uint8_t* buf, int size) {
  int n = unicodeio::Read(static_cast<unicodeio::File*>(opaque), buf, size);
  if (n == 0) return AVERROR_EOF;
  return n < 0 ? AVERROR(EIO) : n;
}

int avioWrite(void* opaque, uint8_t* buf, int size) {
  int n = unicodeio::Write(static_cast<unicodeio::File*>(opaque), buf, size);
  return n < 0 ? AVERROR(EIO) : n;
}

int64_t avioSeek(void* opaque, int64_t pos, int whence) {
  int64_t r = unicodeio::Seek(static_cast<unicodeio::File*>(opaque), pos, whence);
  return r < 0 ? AVERROR(EIO) : r;
}

bool isOurs(const AVIOContext* pb) {
  return pb && (pb->read_packet == &avioRead || pb->write_packet == &avioWrite);
}

int openOurs(AVIOContext** pb, const std::string& url, int flags) {
  unicodeio::File* file = nullptr;
  errno = 0;
  int r = unicodeio::Open(&file, url.c_str(), flags);
  if (r < 0) return AVERROR(errno ? errno : ENOENT);
  auto* buffer = static_cast<unsigned char*>(ff::avutil.av_malloc(kIOBufferSize));
  if (!buffer) {
    unicodeio::Close(file);
    return AVERROR(ENOMEM);
  }
  bool write = (flags & AVIO_FLAG_WRITE) != 0;
  *pb = ff::avformat.avio_alloc_context(buffer, kIOBufferSize, write ? 1 : 0, file,
                                        (flags & AVIO_FLAG_READ) ? &avioRead : nullptr,
                                        write ? &avioWrite : nullptr, &avioSeek);
  if (!*pb) {
    ff::avutil.av_free(buffer);
    unicodeio::Close(file);
    return AVERROR(ENOMEM);
  }
  return 0;
}

void closeOurs(AVIOContext** pb) {
  if (!*pb) return;
  auto* file = static_cast<unicodeio::File*>((*pb)->opaque);
  if ((*pb)->write_flag) ff::avformat.avio_flush(*pb);
  ff::avutil.av_freep(&(*pb)->buffer);
  ff::avformat.avio_context_free(pb);
  unicodeio::Close(file);
}

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
using IoClose2 = int (*)(AVFormatContext*, AVIOContext*);
std::atomic<IoOpen> gDefaultIoOpen{nullptr};
std::atomic<IoClose2> gDefaultIoClose2{nullptr};

int ioOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
           AVDictionary** options) {
  if (url && IsUnicodeName(url)) return openOurs(pb, url, flags);
  IoOpen def = gDefaultIoOpen.load();
  return def ? def(s, pb, url, flags, options) : AVERROR(ENOSYS);
}

int ioClose2(AVFormatContext* s, AVIOContext* pb) {
  if (isOurs(pb)) {
    closeOurs(&pb);
    return 0;
  }
  IoClose2 def = gDefaultIoClose2.load();
  return def ? def(s, pb) : 0;
}

}  // namespace

void InstallIOCallbacks(AVFormatContext* s) {
  if (!s) return;
  if (s->io_open != &ioOpen) {
    IoOpen expected = nullptr;
    gDefaultIoOpen.compare_exchange_strong(expected, s->io_open);
    s->io_open = &ioOpen;
  }
  if (s->io_close2 != &ioClose2) {
    IoClose2 expected = nullptr;
    gDefaultIoClose2.compare_exchange_strong(expected, s->io_close2);
    s->io_close2 = &ioClose2;
  }
}

void RegisterUnicodeProtocol() {
  // Runs each time avformat is bound. A library unloaded and loaded again may sit at another
  // address, so the default callbacks are taken afresh from a new context every time.
  AVFormatContext* probe = ff::avformat.avformat_alloc_context();
  if (!probe) return;
  if (probe->io_open != &ioOpen) gDefaultIoOpen.store(probe->io_open);
  if (probe->io_close2 != &ioClose2) gDefaultIoClose2.store(probe->io_close2);
  ff::avformat.avformat_free_context(probe);
}

int OpenInputFile(AVFormatContext** ps, const std::string& url, const AVInputFormat* fmt,
                  AVDictionary** options) {
  AVFormatContext* ic = *ps ? *ps : ff::avformat.avformat_alloc_context();
  *ps = nullptr;
  if (!ic) return AVERROR(ENOMEM);
  InstallIOCallbacks(ic);
  AVIOContext* pb = nullptr;
  if (IsUnicodeName(url)) {
    int r = openOurs(&pb, url, AVIO_FLAG_READ);
    if (r < 0) {
      ff::avformat.avformat_free_context(ic);
      return r;
    }
    ic->pb = pb;  // marks the context as one with its own I/O: the library will not close it
  }
  int r = ff::avformat.avformat_open_input(&ic, url.c_str(), fmt, options);
  if (r < 0) {
    // The library has freed the context; the I/O context is still ours.
    closeOurs(&pb);
    return r;
  }
  *ps = ic;
  return r;
}

void CloseInputFile(AVFormatContext** ps) {
  if (!ps || !*ps) return;
  AVIOContext* pb = (*ps)->pb;
  bool ours = isOurs(pb);
  ff::avformat.avformat_close_input(ps);
  if (ours) closeOurs(&pb);
}

int OpenOutputIO(AVFormatContext* oc, const std::string& url, AVDictionary** options) {
  InstallIOCallbacks(oc);
  if (oc->oformat && (oc->oformat->flags & AVFMT_NOFILE)) return 0;
  if (IsUnicodeName(url)) return openOurs(&oc->pb, url, AVIO_FLAG_WRITE);
  return ff::avformat.avio_open2(&oc->pb, url.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback,
                                 options);
}

void CloseOutputIO(AVFormatContext* oc) {
  if (!oc || !oc->pb) return;
  if (oc->oformat && (oc->oformat->flags & AVFMT_NOFILE)) return;
  if (isOurs(oc->pb))
    closeOurs(&oc->pb);
  else
    ff::avformat.avio_closep(&oc->pb);
}

}  // namespace qv
