// The damaged kinds of media the fuzz campaigns found trouble with, made from generated clips:
// the media harness's seeds and the regression test's cases.
#pragma once

#include <string>
#include <vector>

namespace qv::fuzz {

struct DamagedKind {
  std::string name;
  std::string path;
};

// Writes every kind into dir (a folder that exists) and lists them. Throws std::runtime_error
// when a file cannot be made.
std::vector<DamagedKind> DamagedKinds(const std::string& dir);

}  // namespace qv::fuzz
