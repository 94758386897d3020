// The HTTP test controls of the fake's group writes, under /__fake/ (outside the API):
//   POST group-skills {"groupId", "skillId", "installName", "displayName",
//        "files": [{"path", "dataBase64"}], "link"?: {"kind", "url"}} -> {"revisionId"}: a new
//        version another member published (the skill made when new), synced from the repository
//        of the link when one is given;
//   POST memberships {"accountId", "groupId", "role"} -> {}: the account's role ("" ends it);
//   GET  group-head?groupId=G&skillId=S -> the skill's head, or 404.
#pragma once

#include <httplib.h>

#include "fake_service.hpp"

namespace kestrom::fake_service {

void fake_group_controls_register(httplib::Server& server, FakeService& service);

}  // namespace kestrom::fake_service
