// The HTTP test controls of the fake's pull side, under /__fake/pull/ (outside the API):
//   POST tokens {"owner"} -> {"token"}
//   POST skills {"owner", "skillId"?, "displayName", "files": [{"path", "dataBase64",
//        "executable"?}]} -> {"skillId", "revisionId", "bundleHash"}
//   POST groups {"name", "public"?} -> {"groupId"}
//   POST members {"groupId", "owner"}
//   POST group-skills {"groupId", "skillId"?, "installName", "files"} -> as skills
//   POST removals {"skillId"}
//   GET  log -> {"requests": [{"path", "status", "authorization"}]}, every API request so far.
#pragma once

#include <httplib.h>

#include "fake_service.hpp"

namespace kestrom::fake_service {

void fake_pull_controls_register(httplib::Server& server, FakeService& service);

}  // namespace kestrom::fake_service
