#pragma once
// Hands the desktop's idle tick to the controllers' notification glue, so that the TCU hears the
// decks' positions and loop progress and runs its refresh tick. It joins the idle centre when made
// and leaves it when destroyed.

#include "engine/controllers.h"
#include "src/desktop/ov_idle_center.h"

class OVControllersIdle : public OVIdleListener {
 public:
  explicit OVControllersIdle(OrvaneSDK::Controllers& controllers) : m_controllers(controllers) {
    OVIdleCenter::defaultCenter()->addListener(this);
  }
  void onIdle(OVIdleCenter*) override { m_controllers.OnIdle(); }

 private:
  OrvaneSDK::Controllers& m_controllers;
};
