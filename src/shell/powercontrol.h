// Powering the machine off at the end of a batch. The window asks the system's login manager
// over D-Bus; tests put a recording stand-in in its place, so that no test ever powers off.
#pragma once

namespace qv {

class TPowerControl {
 public:
  virtual ~TPowerControl() = default;
  // Asks the system to power the machine off (no force, no question of our own). The result
  // is not examined: the system may refuse or ask the user.
  virtual void PowerOff() = 0;
};

// logind's Manager.PowerOff on the system bus, interactive (the session's policy may ask).
class TLogindPowerControl : public TPowerControl {
 public:
  void PowerOff() override;
};

}  // namespace qv
