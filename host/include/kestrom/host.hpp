// The host library: the pipe protocol of the background host.
#pragma once

#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/events.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/host/handover.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"
#include "kestrom/host/params.hpp"
