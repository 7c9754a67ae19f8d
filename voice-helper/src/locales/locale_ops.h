#pragma once
// The ops "locales.list", "locales.get" and "locales.install". Each request
// runs as a task of its own off the main queue and hands its reply back on
// the main queue; requests are not serialised against each other.

#include "locales/locale_support.h"
#include "platform/tasks.h"
#include "protocol/server.h"

namespace zintu::voice::locales {

//! Registers the three ops in that order. `services` and `tasks` must outlive
//! the server.
void register_locale_ops(protocol::Server& server, LocaleServices services, platform::TaskRunner& tasks);

}  // namespace zintu::voice::locales
