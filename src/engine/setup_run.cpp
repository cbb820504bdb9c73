// The set-up phase that starts every run: the tables of input and output streams, the mapping
// between them, stream copy or encoding for each output stream (setup_runstreams.cpp), burned
// subtitles, dispositions and metadata, the encoders and decoders opened, the headers written
// and the stream-mapping lines.
//
// Threads: the job's own thread, at the start of its run; encoders and decoders open inside the
// codec lock.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/burnin.h"
#include "engine/chapters.h"
#include "engine/job.h"
#include "engine/presets.h"
#include "media/ffloader.h"
#include "media/util.h"

namespace qv {

namespace {

// A track's title for fewer channels than its source had: the words that named the source's
// layout ("5.1", "7.1 Surround", "6ch") give way to the new one's ("English 5.1" mixed down to
// two channels: "English Stereo").
std::string titleForLayout(const std::string& title, int channels) {
  static const char* const kLayoutWords[] = {"7.1", "6.1", "5.1", "5.0", "4.1", "4.0", "3.1",
                                             "2.1", "8ch", "7ch", "6ch", "5ch", "surround"};
  std::string low;
  for (char c : title) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto isWordEnd = [&](size_t at) {
    return at >= low.size() || low[at] == ' ' || low[at] == ')' || low[at] == ']' ||
           low[at] == ',' || low[at] == '-' || low[at] == '/';
  };
  std::string out = title;
  bool replaced = false;
  for (const char* word : kLayoutWords) {
    const size_t at = low.find(word);
    if (at == std::string::npos || (at > 0 && std::isalnum(static_cast<unsigned char>(low[at - 1]))) ||
        !isWordEnd(at + std::strlen(word)))
      continue;
    const std::string name = channels == 1 ? "Mono" : channels == 2 ? "Stereo" : "";
    if (name.empty()) return title;
    // The first layout word becomes the new layout's name, any further one goes.
    size_t end = at + std::strlen(word);
    if (!replaced) {
      out = out.substr(0, at) + name + out.substr(end);
      low = low.substr(0, at) + std::string(name.size(), '#') + low.substr(end);
      replaced = true;
    } else {
      size_t from = at > 0 && low[at - 1] == ' ' ? at - 1 : at;
      out.erase(from, end - from);
      low.erase(from, end - from);
    }
  }
  return out;
}

const char* mediaTypeName(AVMediaType t) {
  const char* s = ff::avutil.av_get_media_type_string(t);
  return s ? s : "unknown";
}

}  // namespace

void TCustomFFmpeg::openEncoder(TOutputStream& ost) {
  AVCodecContext* enc = ost.Encoder.get();
  const AVCodec* codec = ost.Setup->Codec;
  if (!codec) codec = ff::avcodec.avcodec_find_encoder(ost.Stream->codecpar->codec_id);
  AVCodecID id = codec ? codec->id : ost.Stream->codecpar->codec_id;
  if (!codec)
    fail(format("Encoder (codec id %d) not found for output stream #%d.%d (%s)", int(id),
                ost.FileIndex, ost.Index, ff::avcodec.avcodec_get_name(id)));
  AVDictionary* opts = nullptr;
  if (ost.Setup->EncoderOptions) ff::avutil.av_dict_copy(&opts, ost.Setup->EncoderOptions.get(), 0);
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(enc, codec, &opts);
  }
  DictionaryPtr left(opts);
  if (r < 0)
    fail(
        format("Error while opening encoder for output stream #%d.%d (%s) - maybe incorrect "
               "parameters such as bit_rate, rate, width or height",
               ost.FileIndex, ost.Index, codec->name));
  for (AVDictionaryEntry* e = nullptr;
       (e = ff::avutil.av_dict_get(left.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    log(llWarning, format("Option \"%s\" was not used by encoder %s of output stream #%d.%d",
                          e->key, codec->name, ost.FileIndex, ost.Index));
  ost.Codec = codec;
  if (ff::avcodec.avcodec_parameters_from_context(ost.Stream->codecpar, enc) < 0)
    fail(format("Could not copy encoder parameters of output stream #%d.%d", ost.FileIndex,
                ost.Index));
  ost.Stream->time_base = enc->time_base;
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    ost.Stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    ost.Stream->avg_frame_rate = enc->framerate;
  }
}

void TCustomFFmpeg::openSubtitleEncoder(TOutputStream& ost) {
  TInputStream& ist = *ist_[ost.SourceIndex];
  if (!ist.Decoder && !ist.SubtitleFailed) {
    try {
      openDecoder(ist);
    } catch (const FFmpegException& e) {
      ist.Decoder.reset();
      ist.SubtitleFailed = true;
      log(llWarning, format("Subtitle stream #%d.%d is left out: %s", ist.FileIndex, ist.Index,
                            e.what()));
    }
  }
  AVCodecContext* enc = ost.Encoder.get();
  const AVCodecContext* dec = ist.Decoder.get();
  if (dec && dec->subtitle_header && dec->subtitle_header_size > 0 && !enc->subtitle_header) {
    enc->subtitle_header =
        static_cast<uint8_t*>(ff::avutil.av_mallocz(size_t(dec->subtitle_header_size) + 1));
    if (!enc->subtitle_header) fail("av_malloc failed");
    memcpy(enc->subtitle_header, dec->subtitle_header, size_t(dec->subtitle_header_size));
    enc->subtitle_header_size = dec->subtitle_header_size;
  }
  openEncoder(ost);
}

void TCustomFFmpeg::openDecoder(TInputStream& ist) {
  AVCodecParameters* par = ist.Stream->codecpar;
  const std::string& requested = inputs_[ist.FileIndex].RequestedDecoders[ist.Index];
  const AVCodec* codec = requested.empty() ? nullptr : FindCodecByName(requested, false);
  if (!codec) codec = ff::avcodec.avcodec_find_decoder(par->codec_id);
  if (!codec)
    fail(format("Decoder (codec id %d) not found for input stream #%d.%d (%s)", int(par->codec_id),
                ist.FileIndex, ist.Index, ff::avcodec.avcodec_get_name(par->codec_id)));
  ist.Codec = codec;
  ist.Decoder.reset(ff::avcodec.avcodec_alloc_context3(codec));
  AVCodecContext* dec = ist.Decoder.get();
  if (!dec || ff::avcodec.avcodec_parameters_to_context(dec, par) < 0)
    fail(format("Error while opening decoder for input stream #%d.%d (%s)", ist.FileIndex,
                ist.Index, codec->name));
  dec->pkt_timebase = ist.Stream->time_base;
  dec->thread_count = opt_.ThreadCount ? opt_.ThreadCount : Control.CodecThreads.load();
  TOptionKind kind = par->codec_type == AVMEDIA_TYPE_VIDEO   ? okVideo
                     : par->codec_type == AVMEDIA_TYPE_AUDIO ? okAudio
                                                             : okSubtitle;
  int flags = (kind == okVideo   ? AV_OPT_FLAG_VIDEO_PARAM
               : kind == okAudio ? AV_OPT_FLAG_AUDIO_PARAM
                                 : AV_OPT_FLAG_SUBTITLE_PARAM) |
              AV_OPT_FLAG_DECODING_PARAM;
  setCodecOptionsFromContext(dec, kind, flags);
  const std::string& charset = inputs_[ist.FileIndex].SubtitleCharset;
  const AVCodecDescriptor* desc = ff::avcodec.avcodec_descriptor_get(par->codec_id);
  if (!charset.empty() && kind == okSubtitle && desc && (desc->props & AV_CODEC_PROP_TEXT_SUB))
    ff::avutil.av_opt_set(dec, "sub_charenc", charset.c_str(), 0);
  DictionaryPtr opts = privateOptions(ctx_.DecoderPrivate[kind == okVideo   ? 0
                                                          : kind == okAudio ? 1
                                                                            : 2]);
  AVDictionary* o = opts.release();
  int r;
  {
    CodecLockGuard lock;
    r = ff::avcodec.avcodec_open2(dec, codec, &o);
  }
  opts.reset(o);
  if (r < 0)
    fail(format("Error while opening decoder for input stream #%d.%d (%s)", ist.FileIndex,
                ist.Index, codec->name));
}

// The chapters of a joined output: each source's own, moved to where its part starts, or one
// chapter over its part titled with its file name when it has none. A part starts where the one
// before ends (the loop's running offset), which the sources' lengths tell in advance; the
// parts after a source of unknown length get none.
void TCustomFFmpeg::joinedChapters(AVFormatContext* oc) {
  int64_t partStart = 0;
  for (size_t k = 0; k < inputs_.size(); ++k) {
    const TInputFile& in = inputs_[k];
    const AVFormatContext* ic = in.Ctx.get();
    if (ic->duration <= 0) break;
    // Times of source k are at t + offset on the output's clock (the first is cut where it
    // starts to be read).
    const int64_t offset = k == 0 ? in.TsOffset - opt_.StartTime : in.TsOffset + partStart;
    const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    const int64_t partEnd = std::min(start + ic->duration + offset, opt_.RecordingTime);
    if (partEnd <= partStart) break;
    if (ic->nb_chapters > 0) {
      CopyChapters(ic, oc, offset, partStart, partEnd);
    } else {
      std::string title = in.FileName.substr(in.FileName.find_last_of('/') + 1);
      const size_t dot = title.find_last_of('.');
      if (dot != std::string::npos && dot > 0) title.resize(dot);
      AddChapter(oc, partStart, partEnd, title);
    }
    partStart = partEnd;
  }
}

void TCustomFFmpeg::SetupRun() {
  ist_.clear();
  ost_.clear();
  mappingLines_.clear();

  // 1. Input streams.
  for (size_t f = 0; f < inputs_.size(); ++f) {
    AVFormatContext* ic = inputs_[f].Ctx.get();
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      auto ist = std::make_unique<TInputStream>();
      ist->FileIndex = int(f);
      ist->Index = int(s);
      ist->Stream = ic->streams[s];
      ist_.push_back(std::move(ist));
    }
  }
  auto findInput = [this](int file, int stream) -> int {
    for (size_t i = 0; i < ist_.size(); ++i)
      if (ist_[i]->FileIndex == file && ist_[i]->Index == stream) return int(i);
    return -1;
  };

  // 2. Output streams and checks.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    AVFormatContext* oc = outputs_[f].ctx();
    if (!oc->nb_streams) {
      ff::avformat.av_dump_format(oc, int(f), outputs_[f].Out->FileName.c_str(), 1);
      fail(format("Output file #%d does not contain any stream", int(f)));
    }
    for (unsigned s = 0; s < oc->nb_streams; ++s) {
      auto ost = std::make_unique<TOutputStream>();
      ost->FileIndex = int(f);
      ost->Index = int(s);
      ost->Stream = oc->streams[s];
      ost->Setup = outputs_[f].Out->Streams[s].get();
      ost->StreamCopy = ost->Setup->StreamCopy;
      ost_.push_back(std::move(ost));
    }
  }
  const auto& maps = opt_.StreamMaps;
  if (!maps.empty()) {
    if (maps.size() != ost_.size())
      fail("Number of stream maps must match number of output streams");
    for (const TStreamMap& m : maps) {
      if (findInput(m.FileIndex, m.StreamIndex) < 0)
        fail(format("Could not find input stream #%d.%d", m.FileIndex, m.StreamIndex));
      if (findInput(m.SyncFileIndex, m.SyncStreamIndex) < 0)
        fail(format("Could not find sync stream #%d.%d", m.SyncFileIndex, m.SyncStreamIndex));
    }
  }

  // 3. Mapping.
  auto inProgram = [this](const TInputStream& ist) {
    if (opt_.ProgramId < 0) return true;
    AVFormatContext* ic = inputs_[ist.FileIndex].Ctx.get();
    if (!ic->nb_programs) return true;
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      if (ic->programs[p]->id != opt_.ProgramId) continue;
      for (unsigned k = 0; k < ic->programs[p]->nb_stream_indexes; ++k)
        if (int(ic->programs[p]->stream_index[k]) == ist.Index) return true;
    }
    return false;
  };
  for (size_t o = 0; o < ost_.size(); ++o) {
    TOutputStream& ost = *ost_[o];
    AVMediaType type = ost.Setup->Type;
    if (!maps.empty()) {
      const TStreamMap& m = maps[o];
      int src = findInput(m.FileIndex, m.StreamIndex);
      AVMediaType inType = ist_[src]->Stream->codecpar->codec_type;
      if (inType != type)
        fail(format("Codec type mismatch for mapping #%d.%d (%s) -> #%d.%d (%s)", m.FileIndex,
                    m.StreamIndex, mediaTypeName(inType), ost.FileIndex, ost.Index,
                    mediaTypeName(type)));
      ost.SourceIndex = src;
      ost.SyncIndex = findInput(m.SyncFileIndex, m.SyncStreamIndex);
    } else {
      int chosen = -1;
      for (size_t i = 0; i < ist_.size() && chosen < 0; ++i) {
        TInputStream& ist = *ist_[i];
        if (ist.Stream->codecpar->codec_type != type || !ist.Discard) continue;
        if (ist.Stream->discard == AVDISCARD_ALL) continue;
        if (!inProgram(ist)) continue;
        if (join_ && ist.FileIndex != ost.FileIndex) continue;
        chosen = int(i);
      }
      if (chosen < 0 && opt_.ProgramId < 0 && !join_) {
        for (size_t i = 0; i < ist_.size(); ++i)
          if (ist_[i]->Stream->codecpar->codec_type == type) chosen = int(i);
      }
      if (chosen < 0)
        fail(format("Could not find input stream matching output stream #%d.%d (%s)", ost.FileIndex,
                    ost.Index, mediaTypeName(type)));
      ost.SourceIndex = chosen;
      ost.SyncIndex = chosen;
    }
    ist_[ost.SourceIndex]->Discard = false;
  }

  // 4./5. Stream copy or encoding decisions.
  for (size_t o = 0; o < ost_.size(); ++o) {
    TOutputStream& ost = *ost_[o];
    TInputStream& ist = *ist_[ost.SourceIndex];
    AVFormatContext* oc = outputs_[ost.FileIndex].ctx();
    if (ost.StreamCopy) {
      // In join mode a shared stream takes its parameters from the first segment only.
      if (!join_ || ost.FileIndex == 0) setupStreamCopy(ost, ist, oc);
      continue;
    }
    if (!ost.Setup->Encoder && !(join_ && ost.FileIndex > 0))
      fail(format("Encoder (codec id %d) not found for output stream #%d.%d (%s)",
                  int(ost.Stream->codecpar->codec_id), ost.FileIndex, ost.Index,
                  ff::avcodec.avcodec_get_name(ost.Stream->codecpar->codec_id)));
    if (join_ && ost.FileIndex > 0) {
      // Later segments encode into the same stream with an encoder of the same settings; the
      // loop opens it when the segment starts.
      ist.DecodingNeeded = true;
      continue;
    }
    ost.Encoder = CloneEncoderContext(ost.Setup->Encoder.get(), ost.Setup->Codec);
    if (!ost.Encoder) fail("Could not alloc stream");
    setupEncoding(ost, ist, int(o));
    if (join_ && ost.Encoder->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The later segments' encoders write into this stream: the first segment's choice holds.
      AVCodecContext* later = ost.Setup->Encoder.get();
      later->sample_rate = ost.Encoder->sample_rate;
      later->time_base = ost.Encoder->time_base;
      ff::avutil.av_channel_layout_uninit(&later->ch_layout);
      ff::avutil.av_channel_layout_copy(&later->ch_layout, &ost.Encoder->ch_layout);
    }
  }

  // Subtitles burned into the pictures.
  for (auto& ost : ost_)
    if (ost->Setup->Type == AVMEDIA_TYPE_VIDEO && ost->Setup->BurnFile >= 0) setupBurnIn(*ost);

  // 6. Languages, titles and what the streams are for (default, forced, commentary, ...), from
  // the stream each output stream is made of, unless an option set them.
  const int kept = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB | AV_DISPOSITION_ORIGINAL |
                   AV_DISPOSITION_COMMENT | AV_DISPOSITION_LYRICS | AV_DISPOSITION_KARAOKE |
                   AV_DISPOSITION_FORCED | AV_DISPOSITION_HEARING_IMPAIRED |
                   AV_DISPOSITION_VISUAL_IMPAIRED | AV_DISPOSITION_CAPTIONS |
                   AV_DISPOSITION_DESCRIPTIONS;
  for (auto& ost : ost_) {
    const AVStream* in = ist_[ost->SourceIndex]->Stream;
    for (const char* key : {"language", "title"}) {
      if (ff::avutil.av_dict_get(ost->Stream->metadata, key, nullptr, 0)) continue;
      AVDictionaryEntry* e = ff::avutil.av_dict_get(in->metadata, key, nullptr, 0);
      if (e) ff::avutil.av_dict_set(&ost->Stream->metadata, key, e->value, 0);
    }
    if (!ost->Stream->disposition) ost->Stream->disposition = in->disposition & kept;
    // A track mixed down to fewer channels no longer is what the title it took says.
    const AVDictionaryEntry* named =
        ff::avutil.av_dict_get(ost->Stream->metadata, "title", nullptr, 0);
    const AVDictionaryEntry* source = ff::avutil.av_dict_get(in->metadata, "title", nullptr, 0);
    if (named && source && strcmp(named->value, source->value) == 0 && ost->Encoder &&
        ost->Encoder->codec_type == AVMEDIA_TYPE_AUDIO &&
        ost->Encoder->ch_layout.nb_channels > 0 &&
        ost->Encoder->ch_layout.nb_channels < in->codecpar->ch_layout.nb_channels) {
      const std::string retitled = titleForLayout(named->value, ost->Encoder->ch_layout.nb_channels);
      ff::avutil.av_dict_set(&ost->Stream->metadata, "title", retitled.c_str(), 0);
    }
    // The MP4 family keeps a track's name as its handler's name, which players show.
    const char* muxer = outputs_[size_t(ost->FileIndex)].ctx()->oformat->name;
    AVDictionaryEntry* title = ff::avutil.av_dict_get(ost->Stream->metadata, "title", nullptr, 0);
    if (title && !ff::avutil.av_dict_get(ost->Stream->metadata, "handler_name", nullptr, 0))
      for (const char* mov : {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "f4v", "ismv"})
        if (strcmp(muxer, mov) == 0)
          ff::avutil.av_dict_set(&ost->Stream->metadata, "handler_name", title->value, 0);
  }
  // Players start with the stream marked default: every output has one picture and one sound
  // stream marked so (the first, when its source marked none). Subtitles stay as their sources
  // say, since a default subtitle is shown without being asked for.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    if (join_ && f > 0) break;
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
      TOutputStream* first = nullptr;
      bool marked = false;
      for (auto& ost : ost_) {
        if (ost->FileIndex != int(f) || ost->Setup->Type != type) continue;
        if (!first) first = ost.get();
        if (ost->Stream->disposition & AV_DISPOSITION_DEFAULT) {
          // One default of a kind: the first marked one keeps it.
          if (marked) ost->Stream->disposition &= ~AV_DISPOSITION_DEFAULT;
          marked = true;
        }
      }
      if (first && !marked) first->Stream->disposition |= AV_DISPOSITION_DEFAULT;
    }
  }

  // 7. Encoders. A subtitle encoder takes the styles its source's decoder gives (the ASS header
  // every text subtitle decoder makes), so that decoder opens first.
  for (auto& ost : ost_) {
    if (!ost->Encoder) continue;
    if (ost->Encoder->codec_type == AVMEDIA_TYPE_SUBTITLE)
      openSubtitleEncoder(*ost);
    else
      openEncoder(*ost);
  }

  // 8. Decoders of the streams in use. A subtitle stream whose decoder does not open is left
  // out of the output (its stream stays empty) with one line in the log; the rest goes on.
  for (auto& ist : ist_) {
    if (!ist->DecodingNeeded || ist->Discard || ist->Decoder || ist->SubtitleFailed) continue;
    if (ist->Stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
      openDecoder(*ist);
      continue;
    }
    try {
      openDecoder(*ist);
    } catch (const FFmpegException& e) {
      ist->Decoder.reset();
      ist->SubtitleFailed = true;
      log(llWarning, format("Subtitle stream #%d.%d is left out: %s", ist->FileIndex, ist->Index,
                            e.what()));
    }
  }

  // 9. Timestamps.
  for (auto& ist : ist_) {
    ist->Pts = 0;
    ist->NextPts = AV_NOPTS_VALUE;
    ist->LastPacketTime = AV_NOPTS_VALUE;
    ist->IsStart = true;
  }

  // 10. Metadata maps.
  for (const TMetaDataMap& m : opt_.MetaDataMaps) {
    if (m.OutFile < 0 || m.OutFile >= int(outputs_.size()))
      fail(format("Invalid output file index %d map_meta_data(%d,%d)", m.OutFile, m.OutFile,
                  m.InFile));
    if (m.InFile < 0 || m.InFile >= int(inputs_.size()))
      fail(format("Invalid input file index %d map_meta_data(%d,%d)", m.InFile, m.OutFile,
                  m.InFile));
    ff::avutil.av_dict_copy(&outputs_[m.OutFile].ctx()->metadata, inputs_[m.InFile].Ctx->metadata,
                            0);
  }

  // 10a. Subtitles end with the picture and the sound: a cue past the end would make the output
  // longer than its film.
  for (auto& sub : ost_) {
    if (sub->Setup->Type != AVMEDIA_TYPE_SUBTITLE) continue;
    int64_t end = INT64_MIN;
    for (auto& ost : ost_) {
      if (ost->FileIndex != sub->FileIndex || (ost->Setup->Type != AVMEDIA_TYPE_VIDEO &&
                                                ost->Setup->Type != AVMEDIA_TYPE_AUDIO))
        continue;
      const TInputStream& ist = *ist_[ost->SourceIndex];
      const AVFormatContext* ic = inputs_[size_t(ist.FileIndex)].Ctx.get();
      int64_t length = ist.Stream->duration != AV_NOPTS_VALUE && ist.Stream->duration > 0
                           ? ff::avutil.av_rescale_q(ist.Stream->duration, ist.Stream->time_base,
                                                     AVRational{1, 1000000}) +
                                 (ist.Stream->start_time != AV_NOPTS_VALUE
                                      ? ff::avutil.av_rescale_q(ist.Stream->start_time,
                                                                ist.Stream->time_base,
                                                                AVRational{1, 1000000})
                                      : 0)
                       : ic->duration > 0 ? ic->duration + std::max<int64_t>(ic->start_time, 0)
                                          : INT64_MIN;
      if (length == INT64_MIN) {
        end = INT64_MAX;  // a picture or sound of unknown length: no limit
        break;
      }
      end = std::max(end, length + inputs_[size_t(ist.FileIndex)].TsOffset - opt_.StartTime);
    }
    if (end != INT64_MIN) sub->EndUs = std::max<int64_t>(end, 0);
  }

  // 10b. Chapters into every container that keeps them, on the output's clock; attached files
  // (fonts of styled subtitles) into Matroska. The film is the first input.
  if (!inputs_.empty()) {
    const TInputFile& film = inputs_.front();
    for (size_t f = 0; f < outputs_.size() && !(join_ && f > 0); ++f) {
      AVFormatContext* oc = outputs_[f].ctx();
      if (outputs_[f].Out->HeaderWritten) continue;
      const std::string muxer = oc->oformat->name;
      if (join_ && inputs_.size() > 1) {
        if (MuxerKeepsChapters(muxer) && !oc->nb_chapters) joinedChapters(oc);
      } else if (film.Ctx->nb_chapters > 0 && !oc->nb_chapters) {
        if (MuxerKeepsChapters(muxer))
          CopyChapters(film.Ctx.get(), oc, film.TsOffset - opt_.StartTime, opt_.RecordingTime);
        else
          log(llWarning, format("The %u chapters of '%s' are left out: the %s format keeps no "
                                "chapters",
                                film.Ctx->nb_chapters, film.FileName.c_str(), muxer.c_str()));
      }
      if (MuxerKeepsAttachments(muxer)) CopyAttachments(film.Ctx.get(), oc);
    }
  }

  // 11. Headers.
  bool allRtp = !outputs_.empty();
  for (size_t f = 0; f < outputs_.size(); ++f) {
    TOutputContext& out = *outputs_[f].Out;
    if (strcmp(out.Ctx->oformat->name, "rtp") != 0) allRtp = false;
    if (out.HeaderWritten) continue;
    AVDictionary* opts = nullptr;
    if (out.MuxerOptions) ff::avutil.av_dict_copy(&opts, out.MuxerOptions.get(), 0);
    int r = ff::avformat.avformat_write_header(out.Ctx.get(), &opts);
    DictionaryPtr left(opts);
    if (r < 0)
      fail(format("Could not write header for output file #%d (incorrect codec parameters ?)",
                  int(f)));
    out.HeaderWritten = true;
    for (AVDictionaryEntry* e = nullptr;
         (e = ff::avutil.av_dict_get(left.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
      log(llWarning,
          format("Option \"%s\" was not used by the %s muxer", e->key, out.Ctx->oformat->name));
  }
  if (allRtp) {
    std::vector<AVFormatContext*> list;
    for (auto& f : outputs_) list.push_back(f.ctx());
    char sdp[2048] = "";
    ff::avformat.av_sdp_create(list.data(), int(list.size()), sdp, sizeof sdp);
    log(llInfo, std::string("SDP:\r\n") + sdp);
  }

  // 12. Dumps and the stream mapping.
  for (size_t f = 0; f < outputs_.size(); ++f) {
    if (join_ && f > 0) break;
    ff::avformat.av_dump_format(outputs_[f].ctx(), int(f), outputs_[f].Out->FileName.c_str(), 1);
  }
  for (auto& ost : ost_) {
    const TInputStream& src = *ist_[ost->SourceIndex];
    const TInputStream& sync = *ist_[ost->SyncIndex];
    const AVCodec* codec = ost->Codec ? ost->Codec : ost->Setup->Codec;
    const char* codecName = ost->StreamCopy ? "copy"
                            : codec         ? codec->name
                                    : ff::avcodec.avcodec_get_name(ost->Stream->codecpar->codec_id);
    std::string line = format("  Stream #%d.%d -> #%d.%d (%s)", src.FileIndex, src.Index,
                              join_ ? 0 : ost->FileIndex, ost->Index, codecName);
    if (ost->SyncIndex != ost->SourceIndex)
      line += format(" [sync #%d.%d (%s)]", sync.FileIndex, sync.Index, codecName);
    mappingLines_.push_back(line);
  }
  if (opt_.Verbose >= 0) {
    log(llVerbose, "Stream mapping:");
    for (const std::string& l : mappingLines_) log(llVerbose, l);
  }
}

}  // namespace qv
