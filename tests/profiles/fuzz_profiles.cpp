// Fuzz target for the profile and catalogue readers. Input: a catalogue document, a NUL byte, a
// profile document (without a NUL the whole input is the profile and the catalogue is empty).
// The profile is read, placed into a tree and its choice lists go through the option panel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "profiles/catalogue.h"
#include "profiles/optionpanel.h"
#include "profiles/profilereader.h"
#include "profiles/profiletree.h"
#include "profiles/textrules.h"
#include "tasks/taskchoices.h"
#include "tasks/taskprep.h"
#include "tasks/taskrules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view catalogueText = "<c/>", profileText = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    catalogueText = input.substr(0, nul);
    profileText = input.substr(nul + 1);
  }

  qv::TProfileCatalogue catalogue;
  try {
    catalogue.LoadText(catalogueText, "fuzz.con");
  } catch (const qv::EProfileError&) {
    return 0;
  }
  qv::TProfileTree tree;
  tree.SetIconNames({"a.bmp", "group.bmp"});
  for (const char* path : {"/fuzz/a.pf", "/fuzz/b.pf"}) {
    try {
      tree.AddProfile(qv::ReadProfileText(profileText, path), catalogue);
    } catch (const qv::EProfileError&) {
      return 0;
    }
  }
  for (const qv::TProfileNodeRef& ref : tree.Nodes()) {
    const qv::TProfile& p = *ref.Node->Data;
    qv::TOptionPanel panel = qv::FillOptionPanel(p);
    (void)qv::ComboValue(panel.Resolution);
    qv::TAdvProfile task;
    task.ProfileName = ref.Node->Text;
    task.FrameSize = p.Resolution;
    (void)qv::TaskMatchesChoices(
        task, {ref.Node->Text, qv::ComboValue(panel.Resolution), qv::ComboValue(panel.VideoQuality),
               qv::ComboValue(panel.AudioQuality), p.ExtName});
    try {
      // Any numbers of the file as the shapes: the source's, then the frame's aspect.
      (void)qv::ComputePadding(p.Channels != 0 ? double(p.SampleRate) / p.Channels : 0.0,
                               p.Resolution, double(p.VideoQuality), 2);
    } catch (const qv::EConvertError&) {
    }
    qv::TTaskProfileItems items;
    items.ExtName = p.ExtName;
    items.Format = p.Format;
    items.SName = p.SName;
    items.Ac = p.ChannelsValues;
    items.Ar = p.SampleRateValues;
    items.S = p.Resolution;
    items.R = p.FrameRate;
    items.ACodec = p.ACodec;
    items.Aspect = p.Aspect;
    items.B = p.VideoQualityValues;
    items.Ab = p.AudioQuality;
    items.VCodec = p.VCodec;
    try {
      (void)qv::PrepareOutput(items,
                              {p.Resolution, p.VideoQualityDisplay, p.AudioQualityDisplay, "/o"},
                              {p.FilePath, p.SampleRate, p.Channels, p.VideoQuality, p.SampleRate},
                              {}, [](const std::string&) { return false; });
    } catch (const qv::EConvertError&) {
    }
    qv::TExtensionTarget target;
    target.Extension = "." + p.ExtName;
    qv::ApplyExtensionRules(target);
  }
  return 0;
}
