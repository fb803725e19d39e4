// The embedded HTTP server layer: the server library's eight operations, its start-up and
// extension records, the ISAPI-style request record with its support function, and templates
// streamed through a table of tag handlers. Built on libmicrohttpd; its types stay in the .cpp.
//
// URL mapping (the server's own rule):
//  - The document tree is the start-up record's document directory. A URL outside the
//    extension's root names a file of the tree, served as it is; directories are not listed.
//  - The extension's root (for example "/QDX", matched without regard to case) and everything
//    below it go to the registered request entry. For "/QDX/rest" the path info is "/rest" and
//    the translated path is the extension's page directory + "/rest"; for the bare root the path
//    info is empty and the translated path is page directory + "/" + kMainPageName, which names
//    no file.
//  - Support code 2000 sends the file at the translated path unchanged. Code 2001 streams a
//    template: the template for a translated path P under the document directory D is
//    D + "/.templates" + (P relative to D). Templates thus never lie at their own translated
//    path, and no URL reaches them: a path segment that begins with "." is refused.
//  - No request reaches a file outside the document tree: dot segments, encoded dots and
//    slashes, backslashes, NUL bytes, overlong forms and symbolic links that lead out are
//    refused with 400 or 404.
//
// Templates: every "<!." + name + ">" whose name is in the handed tag table is replaced by what
// its handler emits; the emit function treats its text as a format in which "%%" gives one "%"
// and any other "%" passes through unchanged. The server's own tags "<!.StringSystemName>",
// "<!.ObjectIpAddresses>" and "<!.StringUserAccountName>" are expanded wherever they stand, in
// the template or in a handler's output. A tag that is in neither table stays as it is.
//
// Threads: one thread per connection. A handler that blocks does not stop other connections.
// VOXAShutdownHTTPServer returns only when no callback runs any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr const char* kMainPageName = "NVKQDXWA.HTM";

// ---- Tag handlers --------------------------------------------------------------------------

// The server's output function: `context` as handed to the handler, `text` a NUL-terminated
// format ("%%" gives one "%").
using TagEmitFn = void (*)(std::uintptr_t context, const char* text);
// A tag handler emits exactly once and returns 1.
using TagHandler = int (*)(std::uintptr_t context, TagEmitFn emit);

struct TagTableEntry {
  const char* name;  // null ends the table
  TagHandler handler;
};

// ---- Request record ------------------------------------------------------------------------

using HCONN = void*;

// Support codes.
inline constexpr std::uint32_t HSE_REQ_SEND_URL_UNCHANGED = 2000;  // data: translated path
inline constexpr std::uint32_t HSE_REQ_SEND_TEMPLATE = 2001;       // buffer: tag table; data: path
inline constexpr std::uint32_t HSE_REQ_GET_PARAMETERS = 2007;  // data: const char** (null: none)
// Our additions for per-browser sessions and throttling:
inline constexpr std::uint32_t HSE_REQ_GET_COOKIE =
    2100;  // buffer: cookie name; data: const char** (null: none)
inline constexpr std::uint32_t HSE_REQ_ADD_RESPONSE_HEADER = 2101;  // buffer: "Name: value"
inline constexpr std::uint32_t HSE_REQ_GET_CLIENT_ADDRESS = 2102;   // data: const char**
// buffer: header name (any case); data: const char** (null: the request has no such header).
inline constexpr std::uint32_t HSE_REQ_GET_HEADER = 2103;
// size: the HTTP status (400 to 599); the response is the server's own page for that status.
inline constexpr std::uint32_t HSE_REQ_SEND_STATUS = 2104;
// data: const char**, "https" when the connection is encrypted, else "http".
inline constexpr std::uint32_t HSE_REQ_GET_SCHEME = 2105;

struct EXTENSION_CONTROL_BLOCK {
  std::uint32_t cbSize;
  HCONN ConnID;
  const char* lpszMethod;
  const char* lpszQueryString;
  const char* lpszPathInfo;
  const char* lpszPathTranslated;
  const char* lpszContentType;
  // Returns 1 when the request was taken, 0 otherwise. Texts handed out through `data` stay
  // valid until the request entry returns.
  int (*ServerSupportFunction)(HCONN connection, std::uint32_t code, void* buffer,
                               std::uint32_t* size, void* data);
};

struct HSE_VERSION_INFO {
  std::uint32_t dwExtensionVersion;
  char lpszExtensionDesc[256];
};

using ExtensionVersionFn = int (*)(HSE_VERSION_INFO* version);
using ExtensionRequestFn = int (*)(EXTENSION_CONTROL_BLOCK* request);
using ExtensionTerminateFn = int (*)(std::uint32_t flags);

// ---- Records -------------------------------------------------------------------------------

#pragma pack(push, 1)
struct ServerStartupRecord {
  std::uint32_t recordSize;  // 1579
  std::uint32_t mode;        // 2
  char name[516];
  char documentDirectory[256];
  char debugLogFile[799];
};
#pragma pack(pop)
static_assert(sizeof(ServerStartupRecord) == 1579);

struct DescriptionEntry {
  std::uint32_t entrySize;
  const char* languageTag;
  const char* text;
};

struct PermissionEntry {
  std::uint32_t entrySize;
  const char* itemName;
  std::uint32_t localizedCount;
  const DescriptionEntry* localizedNames;
  std::int32_t first;
  std::int32_t second;
};

struct ExtensionRecord {
  std::uint32_t recordSize;
  char urlRoot[780];
  char pageDirectory[264];
  std::uint32_t descriptionCount;
  const DescriptionEntry* descriptions;
  std::uint32_t permissionCount;
  const PermissionEntry* permissions;
  std::uint32_t statusCount;
  const PermissionEntry* statuses;
  ExtensionVersionFn versionCallback;
  ExtensionRequestFn requestEntry;
  ExtensionTerminateFn terminationCallback;
};

// ---- The eight operations ------------------------------------------------------------------

using ServerHandle = std::uint32_t;

struct ServerLibrary {
  void (*VOXABlockUnload)();
  // Starts listening on NVKQDX_LISTEN (host:port, default 127.0.0.1:8080). 0 on success.
  int (*VOXAStartupHTTPServer)(const ServerStartupRecord* record, ServerHandle* handle);
  int (*VOXASetIsapiStackSize)(ServerHandle handle, std::uint32_t size);
  int (*VOXARegisterIsapiExtension)(ServerHandle handle, const ExtensionRecord* record);
  int (*VOXAShutdownHTTPServer)(ServerHandle handle);
  void (*VOXAAllowUnload)();
  // Splits into drive (always empty here), directory (with trailing '/'), file name and
  // extension; each destination may be null; sizes are the destinations' sizes.
  int (*OSSplitPath)(const char* path, char* drive, int driveSize, char* directory,
                     int directorySize, char* fileName, int fileNameSize, char* extension,
                     int extensionSize);
  // Joins drive, directory (a '/' is added when missing), file name and extension.
  int (*OSMakePath)(char* destination, int destinationSize, const char* drive,
                    const char* directory, const char* fileName, const char* extension);
};

// ---- Handlers beside the extension ----------------------------------------------------------

// A URL root (for example "/api/v1") can be given to a handler of our own instead of the
// extension: its requests go straight to the handler, with none of the extension's word
// searches, templates or support codes. What the server does for every request still holds: the
// Host check (421), the request-head deadline, the bounds on heads (414, 431), queries (414) and
// bodies (413), and the security headers. Roots are matched segment by segment with their case
// ("/API/v1" is not "/api/v1") and before the extension's. Under a handler's root the methods
// GET, HEAD, POST, PUT, PATCH and DELETE reach the handler (others get 405), bodies of any
// content type are read, and the server's own refusals carry a JSON body {"error": "<reason>"}.

struct HandlerHeader {
  std::string_view name;
  std::string_view value;
};

// One request as the server read it; every text stays valid while the handler runs.
struct HandlerRequest {
  std::string_view method;  // as sent: "GET", "POST", ...
  // Below the root, decoded: empty for the root itself, else "/" and the segments joined by "/"
  // ("/runs/current"); a trailing "/" of the target is kept.
  std::string_view path;
  std::string_view query;  // as sent, without the "?"
  std::string_view body;   // at most 16 KiB
  bool encrypted = false;  // arrived over TLS
  std::vector<HandlerHeader> headers;

  // The first header of that name (compared without regard to case); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HandlerResponse {
  unsigned status = 200;    // 100 to 599; anything else is sent as 500
  std::string contentType;  // empty: no Content-Type
  std::string body;
  // Further headers. Framing headers (Content-Length, Transfer-Encoding, Connection) and values
  // with control characters are dropped. Cache-Control is "no-store" unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Runs on the connection's thread, for several connections at once. An exception that leaves
// it is answered 500.
using RequestHandler = std::function<HandlerResponse(const HandlerRequest&)>;

// Gives `urlRoot` and everything below it to `handler`. 0 on success; EINVAL for an unknown
// server, a root that is not a plain absolute path or an empty handler; EEXIST when another
// handler has the same root.
[[nodiscard]] int RegisterRequestHandler(ServerHandle handle, std::string_view urlRoot,
                                         RequestHandler handler);

// ---- Exposure -------------------------------------------------------------------------------

// What protects the servers started after SetServerSecurity:
//  - TLS: with a certificate and its key (PEM), the listening port speaks HTTPS only.
//  - Host names: a request whose Host header names anything but the listen address, localhost,
//    127.0.0.1, [::1], this machine's host name and non-loopback addresses, or one of
//    `allowedHosts` is answered 421 (a page that rebinds its own name to this machine cannot read
//    or start anything). A Host may carry the listening port or none. Requests without a Host
//    (HTTP/1.0) are judged by nothing else.
//  - Slow and greedy clients: a request head (TLS handshake included) must be complete within
//    kRequestHeadDeadlineSeconds of the connection's start or of the previous response's end;
//    one address holds at most `connectionsPerAddress` connections.
//  - Every response carries X-Content-Type-Options: nosniff, Content-Security-Policy:
//    frame-ancestors 'self' and Referrer-Policy: no-referrer; pages also Cache-Control: no-store.
inline constexpr unsigned kRequestHeadDeadlineSeconds = 10;
inline constexpr unsigned kDefaultConnectionsPerAddress = 16;

struct ServerSecurity {
  std::string certificatePem;  // empty: plain HTTP
  std::string keyPem;
  std::vector<std::string> allowedHosts;  // beyond the machine's own names; any case
  unsigned connectionsPerAddress = kDefaultConnectionsPerAddress;
};
void SetServerSecurity(const ServerSecurity& security);

// The host and port of a listen setting ("host:port", "[v6]:port", ":port"; empty: the default
// 127.0.0.1:8080). False when it cannot be read.
struct ListenSetting {
  std::string host;  // without brackets; empty: every address
  int port = 0;
};
[[nodiscard]] bool ParseListenSetting(std::string_view text, ListenSetting* setting);
// True when every address `host` stands for is a loopback address (127.0.0.0/8, ::1); "localhost"
// counts, an empty host (every address) does not.
bool IsLoopbackHost(std::string_view host);

// Fills `library` with the built-in server's operations. Returns 1 when all eight are there.
int LoadServerLibrary(ServerLibrary* library);

// The port the server listens on (useful with port 0), or 0 when it does not run.
int ServerListeningPort(ServerHandle handle);
// The address the server's socket is bound to, numeric and as a URL writes it ("127.0.0.1",
// "0.0.0.0", "[::1]"): what it listens on, not what was asked for. Empty when it does not run.
std::string ServerListeningHost(ServerHandle handle);
// Makes the server answer "/" with a redirect (302) to `target`, an absolute path of this server
// with an optional query ("/QDX?LC"); without one, "/" is 404 like any missing file. 0, or
// EINVAL for an unknown server or a target that is not such a path.
[[nodiscard]] int SetServerRootRedirect(ServerHandle handle, std::string_view target);
// How many small files the server holds in memory to send them from there (see the limits in
// the server); 0 for a server that does not run. For tests and diagnostics.
std::size_t ServerHeldFileCount(ServerHandle handle);

}  // namespace platform
