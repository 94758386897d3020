// The HTTP test controls of the fake's sign-in, under /__fake/sign-in/ (outside the API): what
// the person does on the service's pages, and the clock the codes expire by.
//   POST device-approvals {"userCode", "accountId"} -> 201, or 404 when no pending code has it
//   POST device-declines {"userCode"} -> 201, or 404
//   POST authorizations {"request", "accountId"?} -> {"code", "redirectUri", "state"}: the
//        browser's approval of a sign-in (for the account) or an upgrade request (`request`
//        from its authorizationUrl), and where and with which state the browser goes next; 404
//        when unknown, expired or already answered
//   POST interval {"seconds"}: the interval of later device requests
//   POST clock {"advanceSeconds"}: moves the program's clock (only with --clock-seconds; else
//        409)
#pragma once

#include <httplib.h>

#include "fake_service.hpp"
#include "kestrom/contracts/clock.hpp"

namespace kestrom::fake_service {

void fake_sign_in_controls_register(httplib::Server& server, FakeService& service,
                                    contracts::ManualClock* clock);

}  // namespace kestrom::fake_service
