// The fake service's publications: the account's publication list and addresses, the draft of
// each publication (PUT creates it at expectedVersion 0), reviews, publishes and withdrawals.
// Idempotency-Keys, stored answers and receipts are the fake's general ones (handle_locked), so
// a change sent again under its key gets its first answer back and changes nothing twice.
#include <string>
#include <utility>

#include "fake_service.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/validators.hpp"

namespace kestrom::fake_service {

namespace json = contracts::json;
using json::Value;

namespace {

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

std::optional<std::string> text_member(const Value& body, std::string_view name) {
  const Value* member = body.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

std::optional<std::int64_t> integer_member(const Value& body, std::string_view name) {
  const Value* member = body.find(name);
  return member ? member->as_i64() : std::nullopt;
}

Value draft_value(const FakePublication& p) {
  Value out = Value::object();
  out.set("publicationId", Value::string(p.publication_id));
  out.set("version", Value::integer(p.version));
  out.set("skillId", Value::string(p.skill_id));
  out.set("revisionId", Value::string(p.revision_id));
  out.set("title", Value::string(p.title));
  out.set("summary", Value::string(p.summary));
  out.set("license", Value::string(p.license));
  out.set("sourceCredit", optional_text(p.source_credit));
  out.set("currentReleaseId", optional_text(p.current_release_id));
  out.set("status", Value::string(p.status));
  return out;
}

// The profile handle of an account: the first part of its id.
std::string handle_of(std::string_view account_id) { return std::string(account_id.substr(0, 8)); }

}  // namespace

FakeResponse FakeService::publication_route(const FakeRequest& request, Caller caller,
                                            const std::vector<std::string>& s) {
  const std::string& m = request.method;
  auto& publications = caller.account->publications;
  const std::string base = issuer();
  const auto address_of = [&](const FakePublication& p) -> Value {
    if (!p.slug || p.status != "published" || base.empty()) return Value();
    return Value::string(base + "/u/" + handle_of(caller.account->account_id) + "/skills/" +
                         *p.slug);
  };
  const auto published_slug = [&](const FakePublication& p) {
    return p.status == "published" ? optional_text(p.slug) : Value();
  };
  if (s[0] == "account") {
    if (m != "GET") return error(404, "not_found", "no such route");
    Value items = Value::array();
    for (const auto& [id, p] : publications) {
      Value summary = Value::object();
      summary.set("publicationId", Value::string(id));
      summary.set("skillId", Value::string(p.skill_id));
      summary.set("status", Value::string(p.status));
      summary.set("currentReleaseId", optional_text(p.current_release_id));
      summary.set("slug", published_slug(p));
      summary.set("draftSlug", optional_text(p.slug));
      summary.set("setupPublic", Value::boolean(false));
      summary.set("canonicalUrl", address_of(p));
      items.as_array().push_back(std::move(summary));
    }
    Value answer = Value::object();
    answer.set("items", std::move(items));
    return json_answer(200, json::to_json(answer));
  }
  if (s.size() != 3 || !contracts::is_uuid(s[1])) return error(404, "not_found", "no such route");
  const std::string& id = s[1];
  const std::string& action = s[2];
  auto found = publications.find(id);
  FakePublication* publication = found == publications.end() ? nullptr : &found->second;

  if (m == "GET" && (action == "draft" || action == "address")) {
    if (!publication) return error(404, "not_found", "no such publication");
    if (action == "draft") return json_answer(200, json::to_json(draft_value(*publication)));
    Value answer = Value::object();
    answer.set("publicationId", Value::string(id));
    answer.set("slug", published_slug(*publication));
    answer.set("draftSlug", optional_text(publication->slug));
    answer.set("setupPublic", Value::boolean(false));
    answer.set("canonicalUrl", address_of(*publication));
    return json_answer(200, json::to_json(answer));
  }

  auto parsed = json::value_from_json(request.body);
  if (!parsed || !parsed->is_object()) return error(400, "invalid_request", "the body is not JSON");
  const Value& body = *parsed;
  const auto expected = integer_member(body, "expectedVersion");
  const auto refused_field = [&](std::string_view field) {
    FakeResponse answer = error(422, "invalid_request", "the request was refused");
    auto envelope = json::value_from_json(answer.body);
    Value details = Value::object();
    Value fields = Value::array();
    fields.as_array().push_back(Value::string(std::string(field)));
    details.set("fields", std::move(fields));
    envelope->find("error")->set("details", std::move(details));
    answer.body = json::to_json(*envelope);
    return answer;
  };
  if (!expected) return refused_field("expectedVersion");

  if (m == "PUT" && action == "draft") {
    if (*expected == 0 && publication) return error(409, "version_conflict", "it exists");
    if (*expected != 0 && !publication) return error(404, "not_found", "no such publication");
    if (publication && publication->version != *expected) {
      return error(409, "version_conflict", "the publication changed");
    }
    const auto skill_id = text_member(body, "skillId");
    const auto revision_id = text_member(body, "revisionId");
    StoredSkill* skill = skill_id ? skill_find(caller, *skill_id) : nullptr;
    if (!skill || !revision_id || !skill->revisions.contains(*revision_id)) {
      return refused_field("revisionId");
    }
    const auto title = text_member(body, "title");
    const auto summary = text_member(body, "summary");
    const auto license = text_member(body, "license");
    if (!title || title->empty()) return refused_field("title");
    if (!summary) return refused_field("summary");
    if (!license || license->empty()) return refused_field("license");
    FakePublication next = publication ? *publication : FakePublication{};
    next.publication_id = id;
    next.version = *expected + 1;
    next.skill_id = *skill_id;
    next.revision_id = *revision_id;
    next.title = *title;
    next.summary = *summary;
    next.license = *license;
    next.source_credit = text_member(body, "sourceCredit");
    next.slug = text_member(body, "slug");
    publication = &(publications[id] = std::move(next));
    return json_answer(200, json::to_json(draft_value(*publication)));
  }
  if (m != "POST" || !publication) return error(404, "not_found", "no such publication");
  if (publication->version != *expected) {
    return error(409, "version_conflict", "the publication changed");
  }
  const StoredSkill* skill = skill_find(caller, publication->skill_id);
  const StoredRevision* revision = skill && skill->revisions.contains(publication->revision_id)
                                       ? &skill->revisions.at(publication->revision_id)
                                       : nullptr;
  Value attribution = Value::object();
  attribution.set("displayName", Value::string(caller.account->display_name));
  attribution.set(
      "profileUrl",
      base.empty() ? Value() : Value::string(base + "/u/" + handle_of(caller.account->account_id)));

  if (action == "reviews") {
    const Value* confirmed = body.find("confirmRedistributionRights");
    if (!confirmed || !confirmed->is_bool() || !confirmed->as_bool()) {
      return refused_field("confirmRedistributionRights");
    }
    if (!revision) return refused_field("revisionId");
    FakePublicationReview review{new_id(), publication->version, revision->record.bundle_hash};
    std::uint64_t total = 0;
    for (const auto& entry : revision->manifest.files()) total += entry.size;
    Value skill_ids = Value::array();
    skill_ids.as_array().push_back(Value::string(publication->skill_id));
    Value release_ids = Value::array();
    for (const std::string& release : publication->releases) {
      release_ids.as_array().push_back(*json::value_from_json(release)->find("releaseId"));
    }
    Value disclosure = Value::object();
    disclosure.set("audience", Value::string("public"));
    disclosure.set("fileCount", Value::unsigned_integer(revision->manifest.files().size()));
    disclosure.set("totalBytes", Value::unsigned_integer(total));
    disclosure.set("skillIds", std::move(skill_ids));
    disclosure.set("releaseIds", std::move(release_ids));
    disclosure.set("ownerAttribution", attribution);
    disclosure.set("warnings", Value::array());
    disclosure.set("publicCopiesIrrevocable", Value::boolean(true));
    Value answer = Value::object();
    answer.set("reviewId", Value::string(review.review_id));
    answer.set("subjectId", Value::string(id));
    answer.set("subjectVersion", Value::integer(publication->version));
    answer.set("contentHash", Value::string(review.bundle_hash));
    answer.set("expiresAt", Value::string(text_at(clock_.now_seconds() + 600)));
    answer.set("disclosure", std::move(disclosure));
    publication->reviews.emplace(review.review_id, review);
    // A review leaves the draft as it is.
    return json_answer(201, json::to_json(answer));
  }
  if (action == "publish") {
    const auto review_id = text_member(body, "reviewId");
    const auto release_id = text_member(body, "releaseId");
    const auto review =
        review_id ? publication->reviews.find(*review_id) : publication->reviews.end();
    if (review == publication->reviews.end() ||
        review->second.subject_version != publication->version) {
      return error(409, "review_stale", "review the publication again");
    }
    if (!release_id || !contracts::is_uuid(*release_id)) return refused_field("releaseId");
    Value release = Value::object();
    release.set("publicationId", Value::string(id));
    release.set("releaseId", Value::string(*release_id));
    release.set("title", Value::string(publication->title));
    release.set("summary", Value::string(publication->summary));
    release.set("license", Value::string(publication->license));
    release.set("sourceCredit", optional_text(publication->source_credit));
    release.set("publisher", attribution);
    release.set("bundleHash", Value::string(review->second.bundle_hash));
    release.set("publishedAt", Value::string(now_text()));
    publication->releases.push_back(json::to_json(release));
    // The release is public from now on: the catalogue serves it to anyone.
    if (revision != nullptr) {
      std::vector<FakePullFile> files;
      for (const auto& entry : revision->manifest.files()) {
        files.push_back({entry.path, blobs_.at(entry.sha256), entry.executable});
      }
      public_.release_publish_record(id, *release_id, files, publication->releases.back());
    }
    publication->current_release_id = *release_id;
    publication->status = "published";
    publication->version += 1;
    return json_answer(201, publication->releases.back());
  }
  if (action == "withdraw") {
    publication->status = "withdrawn";
    publication->version += 1;
    return json_answer(200, json::to_json(draft_value(*publication)));
  }
  return error(404, "not_found", "no such route");
}

std::optional<FakePublication> FakeService::publication_get(std::string_view account_id,
                                                            std::string_view publication_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(std::string(account_id));
  if (account == accounts_.end()) return std::nullopt;
  const auto found = account->second.publications.find(std::string(publication_id));
  if (found == account->second.publications.end()) return std::nullopt;
  return found->second;
}

void FakeService::publication_title_set(std::string_view account_id,
                                        std::string_view publication_id, std::string title) {
  std::lock_guard lock(mutex_);
  FakePublication& publication =
      accounts_.at(std::string(account_id)).publications.at(std::string(publication_id));
  publication.title = std::move(title);
  publication.version += 1;
}

}  // namespace kestrom::fake_service
