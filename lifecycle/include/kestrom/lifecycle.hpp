// The lifecycle of kestrom on a computer: version, background service, doctor, self-uninstall.
#pragma once

#include "kestrom/lifecycle/doctor.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/lifecycle/supervisor.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "kestrom/lifecycle/uninstall.hpp"
