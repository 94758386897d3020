// Fixed texts of the host's account side: the hosted request builder's refusals and transport
// failures, the credential stores, the credential session and the revocation ledger.
#pragma once

#include <string_view>

namespace kestrom::host::account_texts {

// ---- the hosted request builder -------------------------------------------------------------
inline constexpr std::string_view kApiPrefix = "/api/native/v1";
// A whole header line, name and value together, which is the form that libcurl's header list
// takes.
inline constexpr std::string_view kProtocolHeader = "X-Kestrom-Protocol: 1";
inline constexpr std::string_view kAcceptHeader = "Accept: application/json";
// Named placeholders are filled by fmt::arg with the same name. A format passed through
// fmt::runtime, as sign_in_flows.cpp does, is not checked at compile time, so a placeholder
// renamed on one side only throws when the text is built.
inline constexpr std::string_view kAuthorizationHeader = "Authorization: Bearer {bearer}";
inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key: {key}";
inline constexpr std::string_view kJsonBodyHeader = "Content-Type: application/json; charset=utf-8";
// Keeps libcurl from adding a form content type to a change without a body.
inline constexpr std::string_view kNoContentTypeHeader = "Content-Type:";
// Keeps libcurl from waiting for "100 Continue" before a large body.
inline constexpr std::string_view kNoExpectHeader = "Expect:";
// With name "app" and version "2.1" this gives "app/2.1".
inline constexpr std::string_view kUserAgent = "{name}/{version}";
// The bare type, without the charset that kJsonBodyHeader carries, so an exact comparison of the
// two values would fail.
inline constexpr std::string_view kJsonMediaType = "application/json";

// Has no placeholder, so the text cannot carry the token into a message or a log.
inline constexpr std::string_view kInvalidBearer = "invalid bearer";
inline constexpr std::string_view kRedirectRefused =
    "the service redirected; redirects are refused";
// The limit is written out in the text: 6 MiB is 6,291,456 bytes. Nothing ties it to the number in
// the code that enforces it, so the two have to change together.
inline constexpr std::string_view kResponseTooLarge = "response exceeds 6 MiB";
// A status of 502 gives "non-JSON response (HTTP 502)", which points to a proxy or gateway page
// more quickly than a parse error would.
inline constexpr std::string_view kNonJsonResponse = "non-JSON response (HTTP {status})";
inline constexpr std::string_view kReadingResponse = "reading response: {detail}";
// The form with a category; the next text is the one without, so that no empty parentheses have to
// be shown.
inline constexpr std::string_view kConnectionFailedWith = "connection failed ({category})";
inline constexpr std::string_view kConnectionFailed = "connection failed";
inline constexpr std::string_view kTimedOut = "timed out ({phase})";
inline constexpr std::string_view kHostNotFound = "host not found";
inline constexpr std::string_view kTlsFailed = "TLS failed: {detail}";
inline constexpr std::string_view kRequestFailed = "request failed: {detail}";
inline constexpr std::string_view kClientSetupFailed = "the HTTP client could not be set up";
// libcurl is opened at the first request (curl_library.cpp); the reason is the loader's own line,
// which names the file it looked for.
inline constexpr std::string_view kHttpLibraryMissing =
    "the HTTP library could not be opened ({reason})";
// Names both the library and the missing function, which separates a library that lacks a function
// from one that could not be opened at all. The texts for the Secret Service and the key
// derivation library follow the same pattern.
inline constexpr std::string_view kHttpLibraryIncomplete =
    "the HTTP library {library} has no function {symbol}";
inline constexpr std::string_view kHttpLibraryInitFailed =
    "the HTTP library {library} could not be initialised (code {code})";

// ---- credential stores ----------------------------------------------------------------------
inline constexpr std::string_view kTargetPrefix = "kestromai.host/";
// Brings its own leading dot, unlike kGithubSuffix further down, which is the bare word; the two
// cannot be swapped.
inline constexpr std::string_view kGithubTargetSuffix = ".github";
inline constexpr std::string_view kSecretServiceName = "Secret Service";
inline constexpr std::string_view kUnavailableName = "unavailable";
inline constexpr std::string_view kMemoryName = "memory";
inline constexpr std::string_view kRecordTooLarge = "credential record too large";
inline constexpr std::string_view kNoPassphrase = "this credential store has no passphrase";
inline constexpr std::string_view kNoStoreInBuild =
    "no secure credential storage is available in this build";
inline constexpr std::string_view kNoSessionBus = "no session bus ({detail})";
// A complete explanation without a placeholder. It can stand as the detail of kNoSessionBus, which
// puts it in parentheses.
inline constexpr std::string_view kNoSessionBusNamed =
    "DBUS_SESSION_BUS_ADDRESS is not set, the runtime folder has no bus and there is no X11 "
    "display to launch one";
inline constexpr std::string_view kNoSecretService =
    "no Secret Service on the session bus ({detail})";
inline constexpr std::string_view kSecretServiceFailed =
    "Secret Service {operation} failed ({detail})";
// libsecret is opened at the first use of the Secret Service (secret_library.cpp).
inline constexpr std::string_view kSecretLibraryMissing =
    "the Secret Service library could not be opened ({reason})";
inline constexpr std::string_view kSecretLibraryIncomplete =
    "the Secret Service library {library} has no function {symbol}";
// libsecret looks items up by schema name and attributes, so changing this name or the attribute
// below can leave existing items unfound.
inline constexpr std::string_view kSecretSchema = "dev.kestrom.Credential";
inline constexpr std::string_view kSecretAttribute = "target";
// The label is what a keyring manager shows to the user. It plays no part in the lookup, so its
// wording can change without losing items.
inline constexpr std::string_view kSecretLabel = "kestrom sign-in ({target})";
// Marks the secret as bytes and not as text, so a reader must not expect a printable password.
inline constexpr std::string_view kSecretContentType = "application/octet-stream";

// The four state texts use a positional "{}" and not a named placeholder, so their argument is
// passed plainly and not through fmt::arg.
inline constexpr std::string_view kStateLocked = "secure storage is locked: {}";
inline constexpr std::string_view kStateUnavailable = "secure storage is unavailable: {}";
inline constexpr std::string_view kStateAbsent = "no secure storage in this session: {}";
inline constexpr std::string_view kStateFailed = "secure storage failed: {}";
// A code for programs to compare, with the sentence for people next to it. Rewording the sentence
// is harmless, while changing the code breaks whoever compares it.
inline constexpr std::string_view kSecureStorageCode = "secure_storage";
// The detail opens the sentence, so it should come without a full stop: "X" gives "X; local
// sign-in could not be removed".
inline constexpr std::string_view kSecureStorageMessage = "{}; local sign-in could not be removed";

// ---- the passphrase vault --------------------------------------------------------------------
inline constexpr std::string_view kVaultName = "passphrase vault";
// libargon2 is opened at the first key derivation (argon2_library.cpp).
inline constexpr std::string_view kArgon2LibraryMissing =
    "the key derivation library could not be opened ({reason})";
inline constexpr std::string_view kArgon2LibraryIncomplete =
    "the key derivation library {library} has no function {symbol}";
// A version mark for stored data. A change to the layout needs a new value, and files with the old
// one then count as another format.
inline constexpr std::string_view kVaultFormat = "kestrom.vault.v1";
inline constexpr std::string_view kVaultKdf = "argon2id";
inline constexpr std::string_view kVaultReplaceTag = "vault";
inline constexpr std::string_view kVaultLocked =
    "the passphrase vault is locked; run `kestrom auth unlock`";
// Names both causes because authenticated decryption fails in the same way for a wrong key and for
// altered data, so the message cannot say which one it was.
inline constexpr std::string_view kVaultWrongPassphrase =
    "wrong passphrase, or the vault file was changed";
inline constexpr std::string_view kVaultNone = "no passphrase vault exists yet; create one";
inline constexpr std::string_view kVaultExists = "a passphrase vault already exists";
// The 12 is part of the text and has to follow the length check if that changes.
inline constexpr std::string_view kVaultShortPassphrase =
    "use a passphrase of at least 12 characters";
inline constexpr std::string_view kVaultEncryptionFailed = "encryption failed";
// The reason goes into the parentheses: with kVaultUnknownFormat the text begins "the passphrase
// vault file is damaged (unknown format)". The braces are positional, so a single plain argument
// fills them.
inline constexpr std::string_view kVaultDamaged =
    "the passphrase vault file is damaged ({}); `kestrom auth vault reset` removes it and you sign "
    "in again";
inline constexpr std::string_view kVaultUnreadable = "unreadable";
inline constexpr std::string_view kVaultUnknownFormat = "unknown format";
inline constexpr std::string_view kVaultBadParameters = "unsupported key derivation parameters";
inline constexpr std::string_view kVaultSalt = "salt";
inline constexpr std::string_view kVaultNonce = "nonce";
inline constexpr std::string_view kVaultCiphertext = "ciphertext";
// Associated data has to be byte for byte the same for decryption as for encryption. A changed
// space, line break or order here would make existing vaults fail to open, with the same result as
// a wrong passphrase. The parameters become a line such as "argon2id m=65536 t=3 p=1". That
// "argon2id" is written out and does not follow kVaultKdf, so the two have to be kept equal by
// hand.
inline constexpr std::string_view kVaultAssociatedData =
    "{format}\n{profile}\nargon2id m={m} t={t} p={p}\n{salt}";

// ---- profile credential locations --------------------------------------------------------------
inline constexpr std::string_view kVaultChoice = "passphrase";
inline constexpr std::string_view kProfileFile = "profile.json";

// ---- the credential session ------------------------------------------------------------------
inline constexpr std::string_view kRefreshPath = "/auth/refresh";
// The paths in this file leave out the version prefix, which stands alone in kApiPrefix; adding it
// here as well would risk having it twice.
inline constexpr std::string_view kAccountPath = "/account";
inline constexpr std::string_view kStoredUnreadable = "stored credential could not be read";
inline constexpr std::string_view kIssuerMismatch = "issuer mismatch";
inline constexpr std::string_view kStoredNotValid =
    "stored credential is not valid for this profile";
inline constexpr std::string_view kCheckRefreshExpiry = "refreshExpiresAt";
inline constexpr std::string_view kCheckFamilyExpiry = "familyExpiresAt";
inline constexpr std::string_view kCheckMismatch =
    "the issued credential does not match the request";
inline constexpr std::string_view kCheckNotContinued =
    "the rotated credential does not continue the same device session";
// The same word is written out in kAuthorizationHeader, which does not take it from here.
inline constexpr std::string_view kTokenType = "Bearer";
inline constexpr std::string_view kAccountChanged =
    "Account changed; run reset again. No other session was revoked.";

// ---- the revocation ledger ---------------------------------------------------------------------
inline constexpr std::string_view kLedgerAsideName = "revocations-pending.unreadable-{stamp}.json";
// Two positional arguments, first the reason and then the new name. Swapped, they would still
// format and give a misleading line. The ledger texts end with their own line break, so whoever
// prints them adds none.
inline constexpr std::string_view kLedgerKeptAs =
    "the revocation ledger could not be read ({}); it was kept as {}\n";
// Both arguments are reasons here: why the read failed, then why the file could not be set aside.
inline constexpr std::string_view kLedgerLeftAsIs =
    "the revocation ledger could not be read ({}) or set aside ({}); it was left as is\n";
// The argument is the number of dropped entries; the wording is plural, so 1 reads "had 1
// malformed entries".
inline constexpr std::string_view kLedgerMalformed =
    "the revocation ledger had {} malformed entries; they were dropped\n";
inline constexpr std::string_view kLedgerNotSaved =
    "the revocation ledger could not be saved: {}\n";
inline constexpr std::string_view kRevocationRefused =
    "the service refused to revoke an earlier device ({}); it is no longer retried\n";
// The device id becomes one segment of the path, so it must not contain a slash or other reserved
// character unless it is escaped.
inline constexpr std::string_view kRevokePath = "/devices/{device}/revoke";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeIdempotencyMismatch = "idempotency_mismatch";
inline constexpr std::string_view kCodeOperationExpired = "operation_expired";
inline constexpr std::string_view kStatusRevoked = "revoked";

// ---- sign-in completion and the status -------------------------------------------------------
inline constexpr std::string_view kAccountReadStatus = "account read returned {status}";
// Used wherever an answer passes the first JSON check but cannot be turned into a value; the
// detail is the parser's own description.
inline constexpr std::string_view kResponseShape = "response shape: {detail}";
inline constexpr std::string_view kAccountMember = "account: {detail}";
inline constexpr std::string_view kAccountIdentityMismatch =
    "account identity does not match the credential";
inline constexpr std::string_view kAlreadySignedIn = "already signed in; sign out first";
inline constexpr std::string_view kAccountActive = "active";
inline constexpr std::string_view kCreateVaultFirst =
    "create the passphrase vault first: kestrom auth unlock";
// The full stop after the message is part of this text, so the message should come without one.
// Otherwise two would stand in a row.
inline constexpr std::string_view kAbsentVaultHint =
    "{message}. For this new profile, run `kestrom auth vault passphrase`, then `kestrom auth "
    "unlock`, and retry sign-in. For non-interactive unlock, use --passphrase-fd.";

// ---- the sign-in flows -----------------------------------------------------------------------
inline constexpr std::string_view kDeviceRequestsPath = "/auth/device-requests";
// device_code_poll asks here again and again with the device code. A 200 brings the credential, a
// 429 lengthens the next wait, and other answers are judged by their error code.
inline constexpr std::string_view kDeviceTokenPath = "/auth/device-token";
// Opens a browser sign-in with the challenge and the state; kTokenPath below then takes the
// returned code and the verifier.
inline constexpr std::string_view kSignInRequestsPath = "/auth/requests";
inline constexpr std::string_view kTokenPath = "/auth/token";
// Counterpart of kSignInRequestsPath for a device that is already signed in, so the request to it
// carries an access token.
inline constexpr std::string_view kUpgradeRequestsPath = "/auth/upgrade-requests";
inline constexpr std::string_view kUpgradePath = "/auth/upgrade";
// Joined directly to the issuer and compared with the service's answer. The slash has to stay at
// the front, and an issuer ending in a slash would give two and match nothing the service sends in
// the usual form.
inline constexpr std::string_view kDevicePage = "/native/device";
inline constexpr std::string_view kCodeQuery = "?code=";
// The numeric loopback address needs no name lookup and stays on this machine. The port is that of
// the listener just opened, and the finished text is sent at the begin and once more at the
// exchange, so both have to be the same string.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:{port}/oauth/callback";
// The PKCE name for a challenge that is the base64url form of the verifier's SHA-256 hash. It has
// to agree with the computation in pkce_challenge_s256.
inline constexpr std::string_view kCodeChallengeMethod = "S256";
// Serves in two places: as the fallback of auth_error_code for an answer without a usable code,
// and as the code of a sign-in whose issued credential cannot be read.
inline constexpr std::string_view kInvalidResponseCode = "invalid_response";
// The code comes from auth_error_code, so an answer without a readable one gives "device sign-in
// refused: invalid_response".
inline constexpr std::string_view kDeviceRefused = "device sign-in refused: {code}";
inline constexpr std::string_view kDeviceNotOnIssuer =
    "the device sign-in response is not on the configured issuer";
inline constexpr std::string_view kSignInRefused = "sign-in request refused: {code}";
// Shared by the browser sign-in and the permission upgrade, which each check the URL before they
// hand it out.
inline constexpr std::string_view kAuthorizationNotOnIssuer =
    "the authorization URL is not on the configured issuer";
inline constexpr std::string_view kUpgradeRefused = "the permission request was refused: {code}";
inline constexpr std::string_view kLoopbackBind = "loopback: {detail}";
// The one error code that lets the device poll go on; the others end the attempt.
inline constexpr std::string_view kAuthorizationPending = "authorization_pending";
// Compared with the service's answer in the device poll, and set by the host itself when the
// browser comes back with a refusal.
inline constexpr std::string_view kAccessDeniedCode = "access_denied";
// The service's word for a device code that ran out. The poll also uses it when its own deadline
// passes, so both cases look the same to the caller.
inline constexpr std::string_view kExpiredTokenCode = "expired_token";
// Belongs to the loopback wait and is not the same code as kExpiredTokenCode. It also stands for a
// wait that ended because the flows are stopping.
inline constexpr std::string_view kExpiredCode = "expired";
// For a failing accept on the loopback listener, where the service had no part; the message is
// then the system's own.
inline constexpr std::string_view kLocalFailureCode = "local_failure";
inline constexpr std::string_view kTransportCode = "transport_unavailable";
inline constexpr std::string_view kDeclined = "sign-in was declined in the browser";
inline constexpr std::string_view kCodeExpired = "the code expired; start again";
inline constexpr std::string_view kSignInExpired = "sign-in expired; start again";
inline constexpr std::string_view kSignInFailed = "sign-in failed; start again";
inline constexpr std::string_view kNotVerified = "the sign-in response could not be verified";
// The detail stands in the middle of the sentence, so it reads best as a short phrase without a
// full stop.
inline constexpr std::string_view kExchangeFailed =
    "sign-in did not complete ({detail}); start again";
inline constexpr std::string_view kCodeNotAccepted =
    "the sign-in code was not accepted; start again";
inline constexpr std::string_view kCancelledCode = "cancelled";
inline constexpr std::string_view kCancelled = "sign-in cancelled";
// Says plainly that the earlier sign-in still holds, so that a failed upgrade is not taken for a
// sign-out.
inline constexpr std::string_view kUpgradeNotAdded =
    "the permission was not added ({code}); this device is still signed in. Start again";
inline constexpr std::string_view kUpgradeStoreFailed =
    "the credential store could not be updated; try again";
inline constexpr std::string_view kRefreshReused = "refresh_reused";

// ---- the account methods ---------------------------------------------------------------------
inline constexpr std::string_view kInvalidInputCode = "invalid_input";
// The code that goes with the sentence kAlreadySignedIn above; the codes of this group are for
// programs and the sentences for people.
inline constexpr std::string_view kAlreadySignedInCode = "already_signed_in";
inline constexpr std::string_view kSignInRequiredCode = "sign_in_required";
inline constexpr std::string_view kUnsupportedCode = "unsupported";
// The limit is written into the text and has to change together with the check that enforces it.
inline constexpr std::string_view kDeviceNameTooLong = "device names are at most 100 characters";
inline constexpr std::string_view kUnknownGrant = "unknown grant {grant}";
inline constexpr std::string_view kUnknownMode = "unknown mode {mode}";
inline constexpr std::string_view kDeviceNoPublishing =
    "publishing needs a browser sign-in (device codes never grant it)";
inline constexpr std::string_view kReturnToAppBoolean = "returnToApp must be true or false";
inline constexpr std::string_view kUnknownAttempt = "unknown sign-in attempt";
inline constexpr std::string_view kUpgradeGrantUnknown =
    "only publishing or group editing can be added";
inline constexpr std::string_view kSignInFirst = "sign in first";
inline constexpr std::string_view kPermissionHeld = "this device already has that permission";
inline constexpr std::string_view kGroupEditingUnavailable =
    "group editing is not available on this service yet";
inline constexpr std::string_view kInvalidExpectedAccount = "invalid expected account";
// Spells out the values of kVaultChoice and kPlatformChoice, so a new or renamed kind has to be
// added here by hand.
inline constexpr std::string_view kVaultKindRequired = "kind is passphrase or platform";
inline constexpr std::string_view kVaultSelectSignedIn =
    "sign out first: credentials are not moved between vaults";
inline constexpr std::string_view kVaultSelectNotEmpty =
    "the current credential store cannot be confirmed empty; unlock or reach it and sign out, or "
    "run `kestrom auth vault reset`";
inline constexpr std::string_view kGithubTokenNotRemoved =
    "the stored GitHub token could not be removed: {detail}";
// Reports a half-finished reset: the account sign-in is gone while the token remains, which is why
// it asks for a retry and not for a new sign-in.
inline constexpr std::string_view kGithubTokenLeftAfterReset =
    "the local account sign-in was removed, but the stored GitHub token could not be removed: "
    "{detail}; retry vault reset after secure storage is available";
inline constexpr std::string_view kGithubSuffix = "github";
inline constexpr std::string_view kPlatformChoice = "platform";
// The three modes go into the ticket and from there into the "mode" member of the JSON, so they
// are part of the interface and not free wording.
inline constexpr std::string_view kModeBrowser = "browser";
inline constexpr std::string_view kModeDevice = "device";
inline constexpr std::string_view kModeUpgrade = "upgrade";
inline constexpr std::string_view kGrantPublishing = "publishing";
inline constexpr std::string_view kGrantStandard = "standard";
// Written in camel case, and a plain comparison of texts is case-sensitive, so "groupediting"
// would not match.
inline constexpr std::string_view kGrantGroupEditing = "groupEditing";

// The reset of the connection and the fresh start of the local setup.
inline constexpr std::string_view kResetSignOutFirst =
    "Sign out first. Unlock an unreadable credential store before resetting.";
inline constexpr std::string_view kFreshStartSignOutFirst =
    "Sign out first. Unlock an unreadable credential store before starting fresh.";
inline constexpr std::string_view kSetupHintFile = "onboarding.pending";
// Separate from the next text so that the message shows which step failed, the preparation or the
// saving of the hint.
inline constexpr std::string_view kSetupHintNotPrepared = "Could not prepare setup: {error}";
inline constexpr std::string_view kSetupHintNotSaved = "Could not save setup hint: {error}";

}  // namespace kestrom::host::account_texts
