#include "engine/presets.h"

#include <strings.h>

#include "media/ffapi.h"

namespace qv {

// The x264 presets as option lines of today's libx264 wrapper. The settings are those of the
// presets of the same names from the 2009 libraries: partition flags became a comma list,
// flags2 switches became the wrapper's boolean options, "directpred" is "direct-pred" and the
// constant quantiser "cqp" is "qp". The deblocking flag ("flags=+loop") is left out: deblocking
// is always on unless switched off.
const TOptionsPreset kBuiltinPresets[kBuiltinPresetCount] = {
    {"libx264-baseline", "coder=0\nbf=0\nweightb=0\n8x8dct=0\n"},
    {"libx264-default",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,b8x8\nme_method=hex\nsubq=6\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\ndirect-pred=spatial\nfast-pskip=1\n"},
    {"libx264-fastfirstpass",
     "coder=1\ncmp=+chroma\npartitions=none\nme_method=dia\nsubq=1\nme_range=16\ng=250\n"
     "keyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\nqmax=51\n"
     "qdiff=4\nbf=4\nrefs=1\ndirect-pred=auto\ntrellis=0\nb-pyramid=none\nweightb=0\n"
     "mixed-refs=0\n8x8dct=0\nfast-pskip=1\n"},
    {"libx264-hq",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,b8x8\nme_method=umh\nsubq=8\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=2\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nbf=4\nrefs=4\ndirect-pred=auto\ntrellis=1\nb-pyramid=normal\nweightb=1\n"
     "mixed-refs=1\n8x8dct=1\nfast-pskip=1\n"},
    {"libx264-ipod320",
     "coder=0\nbf=0\nweightb=0\n8x8dct=0\nlevel=13\nmaxrate=768000\nbufsize=3000000\n"},
    {"libx264-ipod640",
     "coder=0\nbf=0\nrefs=1\nweightb=0\n8x8dct=0\nlevel=30\nmaxrate=10000000\n"
     "bufsize=10000000\n"},
    {"libx264-lossless_fast",
     "coder=0\ncmp=+chroma\npartitions=i4x4,p8x8\nme_method=hex\nsubq=3\nme_range=16\ng=250\n"
     "keyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\nqmax=51\n"
     "qdiff=4\ndirect-pred=spatial\nfast-pskip=1\nqp=0\n"},
    {"libx264-lossless_max",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,p4x4\nme_method=esa\nsubq=8\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nrefs=16\ndirect-pred=spatial\nmixed-refs=1\n8x8dct=1\nfast-pskip=1\n"
     "qp=0\n"},
    {"libx264-lossless_medium",
     "coder=1\ncmp=+chroma\npartitions=i4x4,p8x8,p4x4\nme_method=hex\nsubq=5\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\ndirect-pred=spatial\nfast-pskip=1\nqp=0\n"},
    {"libx264-lossless_slow",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,p4x4\nme_method=umh\nsubq=6\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nrefs=2\ndirect-pred=spatial\n8x8dct=1\nfast-pskip=1\nqp=0\n"},
    {"libx264-lossless_slower",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,p4x4\nme_method=umh\nsubq=8\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nrefs=4\ndirect-pred=spatial\nmixed-refs=1\n8x8dct=1\nfast-pskip=1\n"
     "qp=0\n"},
    {"libx264-lossless_ultrafast",
     "coder=0\ncmp=+chroma\npartitions=none\nme_method=dia\nsubq=0\nme_range=16\ng=250\n"
     "keyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\nqmax=51\n"
     "qdiff=4\ndirect-pred=spatial\nfast-pskip=1\nqp=0\n"},
    {"libx264-main", "8x8dct=0\n"},
    {"libx264-max",
     "coder=1\ncmp=+chroma\npartitions=all\nme_method=tesa\nsubq=9\nme_range=32\ng=250\n"
     "keyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=2\nqcomp=0.6\nqmin=10\nqmax=51\n"
     "qdiff=4\nbf=4\nrefs=16\ndirect-pred=auto\ntrellis=2\nb-pyramid=normal\nweightb=1\n"
     "mixed-refs=1\n8x8dct=1\nfast-pskip=0\n"},
    {"libx264-normal",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,b8x8\nme_method=hex\nsubq=6\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=1\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nbf=4\nrefs=2\ndirect-pred=auto\ntrellis=0\nb-pyramid=normal\nweightb=1\n"
     "8x8dct=1\nfast-pskip=1\n"},
    {"libx264-slowfirstpass",
     "coder=1\ncmp=+chroma\npartitions=i8x8,i4x4,p8x8,b8x8\nme_method=hex\nsubq=6\nme_range=16\n"
     "g=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\nb_strategy=2\nqcomp=0.6\nqmin=10\n"
     "qmax=51\nqdiff=4\nbf=4\nrefs=1\ndirect-pred=auto\ntrellis=0\nb-pyramid=normal\nweightb=1\n"
     "8x8dct=1\nfast-pskip=1\n"},
};

const TOptionsPreset* FindBuiltinPreset(const std::string& name) {
  for (const TOptionsPreset& p : kBuiltinPresets)
    if (strcasecmp(p.Name, name.c_str()) == 0) return &p;
  return nullptr;
}

namespace {
// Coder names of earlier generations and what took their place. Profiles and task preparation
// still use the old names.
struct TRetiredName {
  const char* Old;
  const char* Successor;
};
constexpr TRetiredName kRetiredNames[] = {
    {"libfaac", "aac"},  // AAC encoder, now built in
    {"libfaad", "aac"},  // AAC decoder
    {"liba52", "ac3"},   // AC-3 decoder
    {"libamr_nb", "libopencore_amrnb"},
    {"libamr_wb", "libvo_amrwbenc"},
    {"libxvid", "mpeg4"},     // when the build has no xvid
    {"libvorbis", "vorbis"},  // when the build has no libvorbis
    {"libdirac", "vc2"},
    {"libschroedinger", "vc2"},
    {"libmp3lame", "libshine"},  // when the build has no lame
    {"mp3", "libmp3lame"},       // the MP3 encoder was never named "mp3"
    {"h264", "libx264"},
    {"x264", "libx264"},
};
}  // namespace

std::string SuccessorCodecName(const std::string& name) {
  for (const TRetiredName& r : kRetiredNames)
    if (name == r.Old) return r.Successor;
  return name;
}

const AVCodec* FindCodecByName(const std::string& name, bool encoder) {
  if (name.empty()) return nullptr;
  auto byName = [encoder](const std::string& n) -> const AVCodec* {
    return encoder ? ff::avcodec.avcodec_find_encoder_by_name(n.c_str())
                   : ff::avcodec.avcodec_find_decoder_by_name(n.c_str());
  };
  if (const AVCodec* c = byName(name)) return c;
  std::string successor = SuccessorCodecName(name);
  if (successor != name) {
    if (const AVCodec* c = byName(successor)) return c;
  }
  // A codec name rather than a coder name ("mp3", "h264", "vc2" for "dirac"): its default coder.
  for (const std::string& n : {name, successor}) {
    if (const AVCodecDescriptor* d = ff::avcodec.avcodec_descriptor_get_by_name(n.c_str())) {
      const AVCodec* c = encoder ? ff::avcodec.avcodec_find_encoder(d->id)
                                 : ff::avcodec.avcodec_find_decoder(d->id);
      if (c) return c;
    }
  }
  return nullptr;
}

}  // namespace qv
