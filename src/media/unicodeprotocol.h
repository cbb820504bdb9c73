// Names the media libraries cannot take as they are.
//
// The libraries take narrow names in the process's character set. A name that this character set
// cannot hold unchanged is handed over as "unicode:utf8:" + the name in UTF-8; such names are
// opened here with our own file operations behind a custom I/O context. Everything else goes to
// the libraries' own file handling.
//
// In this program every "wide" name is a UTF-8 std::string: the file system's bytes.
#pragma once

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVInputFormat;
struct AVDictionary;

namespace qv {

// Schemes that are never wrapped.
extern const char* const SchemeList;  // ":unicode:stream:gopher:http:pipe:rtp:tcp:udp:"
constexpr const char* kUnicodePrefix = "unicode:utf8:";

bool NeedsUnicodeName(const std::string& name);
// The narrow name for the libraries (kept in a string of its own: no length limit).
std::string EncodeFileName(const std::string& name);
bool IsUnicodeName(const std::string& narrow);
std::string DecodeFileName(const std::string& narrow);

// Name of the process's character set (nl_langinfo(CODESET) under the environment's locale).
std::string SystemCodeset();

// Nothing to register with today's libraries; remembers their default I/O callbacks so that the
// ones installed on our contexts can hand every other name back to them.
void RegisterUnicodeProtocol();

// The five operations, on a file of ours. Flags are the libraries' AVIO_FLAG_* bits: read only
// opens an existing file, any write bit creates or truncates. Exposed for the tests.
namespace unicodeio {
struct File;
int Open(File** out, const char* url, int flags);  // 0, or -2 when the file cannot be opened
int Read(File* f, uint8_t* buf, int size);          // bytes read, 0 at end, -1 on failure
int Write(File* f, const uint8_t* buf, int size);   // bytes written, -1 on failure
int64_t Seek(File* f, int64_t pos, int whence);      // 0x10000: size; else new position; -1
void Close(File* f);
}  // namespace unicodeio

// Opening and closing media through names EncodeFileName gave.
//
// OpenInputFile is avformat_open_input that also understands "unicode:utf8:" names; it returns the
// library's result. Close such contexts with CloseInputFile (never avformat_close_input directly).
int OpenInputFile(AVFormatContext** ps, const std::string& url, const AVInputFormat* fmt,
                  AVDictionary** options);
void CloseInputFile(AVFormatContext** ps);

// For an output context made by avformat_alloc_output_context2: opens oc->pb for writing (unless
// the muxer writes its files itself) and installs the I/O callbacks, so nested files with
// Unicode names work too. Returns 0 or a negative library error.
int OpenOutputIO(AVFormatContext* oc, const std::string& url, AVDictionary** options);
// Flushes and closes oc->pb as OpenOutputIO opened it; the context itself stays.
void CloseOutputIO(AVFormatContext* oc);
// Installs the callbacks on a context (done by the two open functions).
void InstallIOCallbacks(AVFormatContext* s);

}  // namespace qv
