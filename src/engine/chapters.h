// Chapters and attached files of a film carried into its output: chapters into every container
// whose writer keeps them, moved and cut with the output's start and length; attachments (fonts
// of styled subtitles, cover pictures) into Matroska.
//
// Threads: plain functions; they run on the thread that sets the job up (see job.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qv {

// True when the libraries' writer of that container (a muxer name: "matroska", "mp4") stores
// chapters.
bool MuxerKeepsChapters(const std::string& muxer);

// Adds the chapters of `in` to `out` on the output's clock: a chapter at time t of the input is
// at t + offsetUs in the output. Chapters that end before 0 or start at or after lengthUs
// (INT64_MAX: no end) are left out, the others are cut to [0, lengthUs). Titles and other tags
// go with them. Returns how many were added.
int CopyChapters(const AVFormatContext* in, AVFormatContext* out, int64_t offsetUs,
                 int64_t lengthUs);
// The same for a part [fromUs, toUs) of the output (one source of several joined into it):
// chapters outside it are left out, the others cut to it.
int CopyChapters(const AVFormatContext* in, AVFormatContext* out, int64_t offsetUs, int64_t fromUs,
                 int64_t toUs);
// Adds one chapter [startUs, endUs) of the output titled `title`. False when out of memory.
bool AddChapter(AVFormatContext* out, int64_t startUs, int64_t endUs, const std::string& title);

// True when the writer of that container stores attached files.
bool MuxerKeepsAttachments(const std::string& muxer);

// Adds a stream to `out` for every attachment stream of `in` (its bytes, file name and MIME type).
// Returns how many were added. Call before the output's header is written.
int CopyAttachments(const AVFormatContext* in, AVFormatContext* out);

// The MP4 family's writer switches the first subtitle track on when no subtitle track is marked
// default, and players then show it unasked. Clears the "enabled" flag of the track header of
// the `ordinal`-th track (from 0, in stream order) of the finished file at `path`. False when the
// file has no such track or cannot be changed.
bool SwitchOffMp4Track(const std::string& path, int ordinal);

// True for the writers of the MP4 family.
bool IsMp4Muxer(const std::string& muxer);

}  // namespace qv
