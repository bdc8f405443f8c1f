// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/tray_state.h"

#include <QIcon>
#include <QImage>

namespace vantrel {

// The notification-area icon of a state, drawn at `size` pixels square. Each state has a shape
// or a mark of its own, so it reads without its colour: a hollow ring (no session), three dots
// on a disc (waiting for a manager), a person on a disc (manager connected), a padlock on a
// disc (shutdown not allowed), "!" in a triangle (connection failing), the power sign on a
// square (shutdown scheduled).
QImage tray_image(TrayState state, int size);

// The same at the sizes notification areas ask for (16 to 64 pixels).
QIcon tray_icon(TrayState state);

}  // namespace vantrel
