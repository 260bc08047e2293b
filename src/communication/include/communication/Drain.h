#pragma once

// Draining the change and error collections into UI notifications, in four
// steps: visit the changes, clear them, visit the errors, clear them.
//
// Each record's notification is built on its own: a record that cannot be
// written (a JSON text that does not parse, a float descriptor without a
// normalised value, a vertex of unknown kind) is logged at ERROR with its kind
// and instance id and gives no notification, and the drain goes on. Both
// collections are empty afterwards, also when lack of memory ends the drain
// early (std::bad_alloc reaches the caller). Records a full list slot dropped
// are counted in one WARN.

#include "communication/NotificationBuilder.h"

#include "Engine/Collections.h"

namespace Vesk::communication {

/// Appends the notifications of every stored record to the builder's
/// `updates` and `pushes`, and empties both collections.
void drainInto(NotificationBuilder& builder, Engine::ChangeCollection& changes, Engine::ErrorCollection& errors);

/// The same into a fresh builder with the given log-file provider.
NotificationBuilder drain(Engine::ChangeCollection& changes, Engine::ErrorCollection& errors,
                          NotificationBuilder::LogFileProvider logFileProvider);

} // namespace Vesk::communication
