// The embedded HTTP server layer on libmicrohttpd: the eight operations, dispatch of requests to
// the registered extension or to the document tree, and the extension's support codes.
//
// libmicrohttpd runs one thread per connection (never its thread pool, which would freeze every
// connection sharing the thread of a blocked handler). It suppresses SIGPIPE by itself in the
// threads it starts (MHD_FEATURE_AUTOSUPPRESS_SIGPIPE), which also lets it send files with
// sendfile(); the process's signal dispositions are left alone. Nothing is printed: the library's
// error log is not enabled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/http_paths.h"
#include "platform/http_server.h"
#include "platform/http_server_tags.h"
#include "platform/http_template.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Limits: every resource a client can grow is bounded.
constexpr unsigned kConnectionTimeoutSeconds = 30;
// Each connection is a thread. With kDefaultConnectionsPerAddress per address, a few addresses
// cannot fill it; a request head that is not complete in time frees its place (the watch below).
constexpr unsigned kConnectionLimit = 512;
// How often the watch looks for request heads past their deadline.
constexpr std::chrono::milliseconds kHeadWatchInterval{250};
// Machine names and addresses are read again at most this often, when a Host is not found.
constexpr std::chrono::seconds kMachineNamesRefresh{10};
// Bounds the request line and headers: libmicrohttpd answers 414 or 431 beyond it.
constexpr std::size_t kConnectionMemoryLimit = 32 * 1024;
// The longest query a request may carry; longer ones are refused with 414. Pages ask with short
// queries; the longest, a test request for every device of the catalog, has a few kilobytes.
constexpr std::size_t kMaxQuery = 16 * 1024;
// Form bodies are small; anything larger is refused with 413.
constexpr std::size_t kMaxBody = 16 * 1024;
// A chunked body has no announced length: past the cap it is read and dropped up to this many
// bytes so that the 413 can still be sent, then the connection is closed.
constexpr std::size_t kMaxDiscardedBody = 1024 * 1024;
constexpr std::size_t kMaxTemplateSize = 4 * 1024 * 1024;
constexpr std::size_t kMaxPageSize = 64 * 1024 * 1024;
constexpr int kListenBacklog = 512;
constexpr std::uint32_t kTerminateMustUnload = 1;
// Small files are kept in memory and sent from there: a request then costs one stat instead of
// open, stat, sendfile and close. Bounded in size and count; checked against the file each time.
constexpr std::size_t kCachedFileLimit = 64 * 1024;
constexpr std::size_t kCacheBudget = 1024 * 1024;
constexpr std::size_t kCacheEntries = 256;

constexpr const char* kPageContentType = "text/html; charset=utf-8";

// The security settings of the next server to start.
std::mutex securityMutex;
ServerSecurity nextSecurity;  // guarded by securityMutex

// A connection whose request head is awaited: since its start, or since the previous response
// on it ended.
struct HeadWatch {
  int fd = -1;
  ino_t socket = 0;  // the socket's inode: a descriptor number reused meanwhile is not it
  std::chrono::steady_clock::time_point since;
  bool headComplete = false;
  bool cut = false;
};

struct Extension {
  ExtensionRecord record;
  std::vector<std::string> rootSegments;
  std::string pageDirectory;  // without a trailing '/'
};

// A URL root given to a handler of our own (RegisterRequestHandler).
struct Handler {
  std::vector<std::string> rootSegments;
  RequestHandler handle;
};

// A small file's content, and the response that sends it, shared by the requests that use it.
struct CachedFile {
  FileIdentity identity;
  std::shared_ptr<const std::string> bytes;
  const char* contentType = nullptr;
  MHD_Response* response = nullptr;  // libmicrohttpd counts the connections still sending it

  CachedFile() = default;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile() {
    if (response != nullptr) MHD_destroy_response(response);
  }
};

// A spelling of the document directory in other letter case, and whether it names the root.
struct DocumentAlias {
  std::string spelling;
  bool isRoot = false;
};
// An extension's page directory gives one spelling; a few more are decided, beyond them the
// paths take the slower way (still found, never wrongly).
constexpr std::size_t kMaxDocumentAliases = 4;

// The document root, found on first use (the tree may appear after start-up), then fixed.
struct DocumentRoot {
  std::string real;  // its real path
  UniqueFd fd;       // held open: files are opened beneath it while it is still `real`
  dev_t device = 0;
  ino_t inode = 0;
};

struct Server {
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::string boundHost;  // the listening socket's address, numeric, as a URL writes it
  std::string documentDirectory;
  ServerSecurity security;
  std::string listenHost;  // as configured, lower case; empty for every address
  std::mutex namesMutex;   // guards the two members below
  std::vector<std::string> machineNames;
  std::chrono::steady_clock::time_point machineNamesRead;
  // The head watch. The entry of a connection goes when libmicrohttpd reports it closed, which
  // it does before it closes the socket: under watchMutex the descriptor is still the
  // connection's own, so the watch never shuts another file.
  std::mutex watchMutex;
  std::unordered_map<MHD_Connection*, HeadWatch> watches;  // guarded by watchMutex
  bool watchStopping = false;                              // guarded by watchMutex
  std::condition_variable watchWake;
  std::thread watchThread;

  // A server still running at exit (never shut down) ends its watch with it.
  ~Server() {
    {
      std::lock_guard<std::mutex> lock(watchMutex);
      watchStopping = true;
    }
    watchWake.notify_all();
    if (watchThread.joinable()) watchThread.join();
  }
  std::mutex mutex;  // guards the members below up to `extensions`
  DocumentRoot root;
  std::atomic<bool> rootFound{false};  // set once `root` is complete; it never changes after
  // Spellings of the document directory that differ from it in letter case only (a page
  // directory registered as ".../HTML/QDX" over a tree named ".../html"), each with whether it
  // names the document root as the case-insensitive lookup finds it. Decided once per spelling,
  // like the root; appended under `mutex`, and read without it up to `documentAliasCount`.
  std::array<DocumentAlias, kMaxDocumentAliases> documentAliases;
  std::atomic<std::size_t> documentAliasCount{0};
  std::vector<std::shared_ptr<const Extension>> extensions;
  std::vector<std::shared_ptr<const Handler>> handlers;
  std::string rootRedirect;  // where "/" sends a browser; empty: 404
  std::mutex cacheMutex;     // guards the two members below
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache;
  std::size_t cacheBytes = 0;
};

// One request, from the URI log callback to the completion notice.
struct RequestState {
  Server* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::string rawTarget;
  // Set when the target lies under a handler's root: the request goes to it, and the server's
  // own refusals of it are JSON.
  std::shared_ptr<const Handler> handler;
  bool headersChecked = false;
  bool collectBody = false;
  std::size_t bodyBytes = 0;
  std::string body;
  // Texts handed to the request entry; valid until it returns.
  std::string pathInfo;
  std::string translatedPath;
  std::string parameters;
  std::string clientAddress;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  MHD_Response* response = nullptr;
  std::shared_ptr<const CachedFile> shared;  // set when `response` is a cached file's own
  unsigned status = 0;

  ~RequestState() { release(); }
  void release() {
    if (response != nullptr && shared == nullptr) MHD_destroy_response(response);
    response = nullptr;
    shared.reset();
  }
  void setResponse(unsigned code, MHD_Response* made) {
    release();
    response = made;
    status = code;
  }
  void setShared(unsigned code, std::shared_ptr<const CachedFile> file) {
    release();
    response = file->response;
    shared = std::move(file);
    status = code;
  }
};

std::mutex serversMutex;
std::map<ServerHandle, std::shared_ptr<Server>> servers;
ServerHandle nextHandle = 1;

// The request whose entry runs on this thread: support calls for any other are refused.
thread_local RequestState* currentRequest = nullptr;

std::shared_ptr<Server> FindServer(ServerHandle handle) {
  std::lock_guard<std::mutex> lock(serversMutex);
  auto found = servers.find(handle);
  return found == servers.end() ? nullptr : found->second;
}

std::string FixedText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// The document root, or nothing while it does not exist.
const DocumentRoot* FindDocumentRoot(Server& server) {
  if (server.rootFound.load(std::memory_order_acquire)) return &server.root;
  std::lock_guard<std::mutex> lock(server.mutex);
  if (!server.rootFound.load(std::memory_order_relaxed) && !server.documentDirectory.empty()) {
    const std::string found = ResolvePath(server.documentDirectory);
    if (char* real = ::realpath(found.c_str(), nullptr)) {
      server.root.real = real;
      std::free(real);
      // Without the descriptor files are still found, by the slower check of their real path.
      server.root.fd.reset(::open(server.root.real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat info;
      if (server.root.fd && ::fstat(server.root.fd.get(), &info) == 0) {
        server.root.device = info.st_dev;
        server.root.inode = info.st_ino;
      } else {
        server.root.fd.reset();
      }
      server.rootFound.store(true, std::memory_order_release);
    }
  }
  return server.rootFound.load(std::memory_order_relaxed) ? &server.root : nullptr;
}

// Whether `spelling`, the document directory in other letter case, names the document root.
bool IsDocumentAlias(Server& server, const DocumentRoot& root, std::string_view spelling) {
  const auto known = [&server, spelling](std::size_t count) -> std::optional<bool> {
    for (std::size_t i = 0; i < count; ++i) {
      if (server.documentAliases[i].spelling == spelling) return server.documentAliases[i].isRoot;
    }
    return std::nullopt;
  };
  if (const auto found = known(server.documentAliasCount.load(std::memory_order_acquire))) {
    return *found;
  }
  std::lock_guard<std::mutex> lock(server.mutex);
  const std::size_t count = server.documentAliasCount.load(std::memory_order_relaxed);
  if (const auto found = known(count)) return *found;
  if (count == kMaxDocumentAliases) return false;
  DocumentAlias& alias = server.documentAliases[count];
  alias.spelling = spelling;
  if (char* real = ::realpath(ResolvePath(spelling).c_str(), nullptr)) {
    alias.isRoot = root.real == real;
    std::free(real);
  }
  server.documentAliasCount.store(count + 1, std::memory_order_release);
  return alias.isRoot;
}

// `path` relative to the document directory, or nothing when it is not spelled as lying under
// it. Spelled as configured it always is; the directory spelled in other letter case counts
// when the case-insensitive lookup leads to the root all the same, so that such paths (every
// page-directory file of an extension registered with another spelling) take the quick way
// and the cache too.
std::optional<std::string_view> RelativeToDocuments(Server& server, const DocumentRoot& root,
                                                    std::string_view path) {
  std::string_view directory = server.documentDirectory;
  if (directory == "/") directory = "";
  if (path.size() <= directory.size() + 1 || path[directory.size()] != '/') return std::nullopt;
  const std::string_view spelling = path.substr(0, directory.size());
  if (spelling != directory &&
      (!EqualsIgnoringCase(spelling, directory) || !IsDocumentAlias(server, root, spelling))) {
    return std::nullopt;
  }
  return path.substr(directory.size() + 1);
}

// ---- Responses -------------------------------------------------------------------------------

const char* StatusText(unsigned status) {
  switch (status) {
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// What every response carries: no guessing of content types, no framing by other sites, no
// addresses of this machine's pages handed to the next site.
void AddSecurityHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy", "frame-ancestors 'self'");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

// The methods a handler's root accepts, and the extension's.
constexpr const char* kHandlerMethods = "GET, HEAD, POST, PUT, PATCH, DELETE";
constexpr const char* kExtensionMethods = "GET, HEAD, POST";

// The server's own answer for a refused request to a handler's root: what a script reads.
MHD_Response* MakeJsonStatusResponse(unsigned status) {
  const std::string body = std::string("{\"error\":\"") + StatusText(status) + "\"}\n";
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    AddSecurityHeaders(response);
    if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kHandlerMethods);
  }
  return response;
}

MHD_Response* MakeStatusResponse(unsigned status) {
  const std::string body = "<html><head><title>" + std::to_string(status) + " " +
                           StatusText(status) + "</title></head><body><h1>" +
                           std::to_string(status) + " " + StatusText(status) +
                           "</h1></body></html>\n";
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPageContentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    AddSecurityHeaders(response);
    if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kExtensionMethods);
  }
  return response;
}

MHD_Result QueueAndRelease(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result QueueStatus(MHD_Connection* connection, unsigned status) {
  return QueueAndRelease(connection, status, MakeStatusResponse(status));
}

// A refusal in the form the request's root speaks: JSON under a handler's root, else a page.
MHD_Result Refuse(const RequestState& request, unsigned status) {
  return QueueAndRelease(
      request.connection, status,
      request.handler != nullptr ? MakeJsonStatusResponse(status) : MakeStatusResponse(status));
}

// A file response sent from its descriptor (sendfile, no copy); the response owns the
// descriptor from here on, or it is closed when no response could be made.
MHD_Response* MakeFileResponse(http::OpenedFile&& file, std::string_view name) {
  MHD_Response* response = MHD_create_response_from_fd64(file.size, file.fd.get());
  if (response == nullptr) return nullptr;
  (void)file.fd.release();  // libmicrohttpd closes it with the response
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, http::ContentTypeForName(name));
  AddSecurityHeaders(response);
  return response;
}

void ReleaseBytes(void* holder) {
  const std::unique_ptr<std::shared_ptr<const std::string>> owned(
      static_cast<std::shared_ptr<const std::string>*>(holder));
}

// A response sending `bytes` from memory; it keeps them alive as long as it needs them.
MHD_Response* MakeBytesResponse(const std::shared_ptr<const std::string>& bytes,
                                const char* contentType) {
  auto holder = std::make_unique<std::shared_ptr<const std::string>>(bytes);
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      bytes->size(), const_cast<char*>(bytes->data()), &ReleaseBytes, holder.get());
  if (response == nullptr) return nullptr;
  (void)holder.release();  // the response frees it through ReleaseBytes
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  AddSecurityHeaders(response);
  return response;
}

void FreePage(void* page) {
  const std::unique_ptr<std::string> owned(static_cast<std::string*>(page));
}

MHD_Response* MakePageResponse(std::string&& text) {
  auto page = std::make_unique<std::string>(std::move(text));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      page->size(), page->data(), &FreePage, page.get());
  if (response == nullptr) return nullptr;
  (void)page.release();  // the response frees it through FreePage
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPageContentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  AddSecurityHeaders(response);
  return response;
}

// Headers the extension added; one of a kind replaces the response's own (Set-Cookie adds).
void ApplyExtraHeaders(MHD_Response* response,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoringCase(name, MHD_HTTP_HEADER_SET_COOKIE)) {
      while (const char* old = MHD_get_response_header(response, name.c_str())) {
        const std::string oldValue = old;
        if (MHD_del_response_header(response, name.c_str(), oldValue.c_str()) != MHD_YES) break;
      }
    }
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
}

// ---- Finding files -------------------------------------------------------------------------

// A name that means the same file however it is looked up: no "." or ".." and no empty parts.
bool IsPlainRelative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.back() == '/' ||
      relative.find("//") != std::string_view::npos) {
    return false;
  }
  for (std::string_view part : SplitPathComponents(relative)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

void CacheFile(Server& server, const std::string& key, std::shared_ptr<const CachedFile> file) {
  std::lock_guard<std::mutex> lock(server.cacheMutex);
  auto found = server.cache.find(key);
  if (found != server.cache.end()) {
    server.cacheBytes -= found->second->bytes->size();
    server.cache.erase(found);
  }
  const std::size_t size = file->bytes->size();
  while (!server.cache.empty() &&
         (server.cacheBytes + size > kCacheBudget || server.cache.size() >= kCacheEntries)) {
    server.cacheBytes -= server.cache.begin()->second->bytes->size();
    server.cache.erase(server.cache.begin());
  }
  server.cacheBytes += size;
  server.cache.emplace(key, std::move(file));
}

void ForgetFile(Server& server, const std::string& key) {
  std::lock_guard<std::mutex> lock(server.cacheMutex);
  auto found = server.cache.find(key);
  if (found == server.cache.end()) return;
  server.cacheBytes -= found->second->bytes->size();
  server.cache.erase(found);
}

// A file of the tree: its cached copy, or an open descriptor, or nothing (404).
struct LocatedFile {
  std::shared_ptr<const CachedFile> cached;
  http::OpenedFile file;
  bool found() const { return cached != nullptr || file.fd.valid(); }
};

// Whether the held descriptor is still the directory the root's path names: a tree replaced
// after start-up is served from its path, as it was before the descriptor was held.
bool RootStillInPlace(const DocumentRoot& root) {
  struct stat info;
  return ::stat(root.real.c_str(), &info) == 0 && info.st_dev == root.device &&
         info.st_ino == root.inode;
}

// Finds `fullPath` (as built from the document directory) inside the document root. The kernel
// confines the quick way (beneath the root's descriptor, names as spelled); what it cannot
// decide (case differences, absolute links, no openat2) goes the way of the real path check.
LocatedFile LocateFile(Server& server, const DocumentRoot& root, const std::string& fullPath) {
  LocatedFile result;
  const std::optional<std::string_view> relative = RelativeToDocuments(server, root, fullPath);
  if (root.fd && relative && IsPlainRelative(*relative)) {
    // Keyed and checked by the real path, so that a replaced tree shows at once.
    std::string key = root.real;
    if (key.back() != '/') key.push_back('/');
    key += *relative;
    std::shared_ptr<const CachedFile> cached;
    {
      std::lock_guard<std::mutex> lock(server.cacheMutex);
      auto found = server.cache.find(key);
      if (found != server.cache.end()) cached = found->second;
    }
    // The same inode, unchanged since it was read inside the tree, has the same content, so
    // the copy may be sent whatever path now leads to it.
    if (cached != nullptr && IdentifyFile(kCurrentDirectoryFd, key) == cached->identity) {
      result.cached = std::move(cached);
      return result;
    }
    if (cached != nullptr) ForgetFile(server, key);
    http::BeneathFile opened;
    if (RootStillInPlace(root)) opened = http::OpenFileBeneath(root.fd.get(), *relative);
    if (opened.outcome == http::BeneathOutcome::kNotRegular) return result;
    if (opened.outcome == http::BeneathOutcome::kOpened) {
      if (opened.file.size <= kCachedFileLimit) {
        auto bytes = std::make_shared<std::string>();
        // Only the content the identity describes is kept: a file that changed while read is
        // sent from its descriptor, which libmicrohttpd reads from offset 0 again.
        if (ReadToEnd(opened.file.fd.get(), bytes.get(), opened.file.size) &&
            bytes->size() == opened.file.size) {
          auto file = std::make_shared<CachedFile>();
          file->identity = opened.identity;
          file->bytes = std::move(bytes);
          file->contentType = http::ContentTypeForName(key);
          file->response = MakeBytesResponse(file->bytes, file->contentType);
          if (file->response != nullptr) {
            CacheFile(server, key, file);
            result.cached = std::move(file);
            return result;
          }
        }
      }
      result.file = std::move(opened.file);  // large, or it changed while read: sent from it
      return result;
    }
  }
  result.file = http::OpenFileInside(root.real, fullPath);
  return result;
}

// ---- Support codes -------------------------------------------------------------------------

int SendFileUnchanged(RequestState& request, const char* path) {
  const DocumentRoot* root = FindDocumentRoot(*request.server);
  LocatedFile located;
  if (root != nullptr) located = LocateFile(*request.server, *root, path);
  if (located.cached != nullptr) {
    request.setShared(200, std::move(located.cached));
    return 1;
  }
  if (!located.file.fd) {
    request.setResponse(404, MakeStatusResponse(404));
    return 0;
  }
  MHD_Response* response = MakeFileResponse(std::move(located.file), path);
  if (response == nullptr) return 0;
  request.setResponse(200, response);
  return 1;
}

std::optional<std::string> ReadTemplate(int fd, std::uint64_t size) {
  if (size > kMaxTemplateSize) return std::nullopt;
  std::string text;
  // A file that shrank meanwhile gives what was there; one that grew past the limit is refused.
  if (!ReadToEnd(fd, &text, size) || text.size() > kMaxTemplateSize) return std::nullopt;
  return text;
}

int SendTemplate(RequestState& request, const TagTableEntry* table, const char* path) {
  const DocumentRoot* root = FindDocumentRoot(*request.server);
  const std::optional<std::string> templatePath =
      http::TemplatePathFor(request.server->documentDirectory, path);
  LocatedFile located;
  if (root != nullptr && templatePath) located = LocateFile(*request.server, *root, *templatePath);
  if (!located.found()) {
    request.setResponse(404, MakeStatusResponse(404));
    return 0;
  }
  std::optional<std::string> read;
  if (located.cached == nullptr) {
    read = ReadTemplate(located.file.fd.get(), located.file.size);
    located.file.fd.reset();
    if (!read) {
      request.setResponse(500, MakeStatusResponse(500));
      return 0;
    }
  }
  const std::string_view text = located.cached != nullptr ? *located.cached->bytes : *read;
  std::string page;
  page.reserve(text.size() + text.size() / 2);
  static const http::ServerTagLookup serverTags = &http::LookupServerTag;
  if (http::ExpandTemplate(text, table, serverTags, kMaxPageSize, page) !=
      http::ExpandResult::kDone) {
    request.setResponse(500, MakeStatusResponse(500));
    return 0;
  }
  MHD_Response* response = MakePageResponse(std::move(page));
  if (response == nullptr) return 0;
  request.setResponse(200, response);
  return 1;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A header that may go out as given: a token for a name, no control characters in the value
// (no header splitting), and none of the framing headers, which are the server's business.
bool IsSendableHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return !EqualsIgnoringCase(name, "Content-Length") &&
         !EqualsIgnoringCase(name, "Transfer-Encoding") && !EqualsIgnoringCase(name, "Connection");
}

int AddResponseHeader(RequestState& request, const char* line) {
  const std::string_view text(line);
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return 0;
  const std::string_view name = text.substr(0, colon);
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!IsSendableHeader(name, value)) return 0;
  request.extraHeaders.emplace_back(std::string(name), std::string(value));
  return 1;
}

const char* ClientAddress(RequestState& request) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(request.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return nullptr;
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return nullptr;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return nullptr;
  } else {
    return nullptr;
  }
  request.clientAddress = text;
  return request.clientAddress.c_str();
}

int ServerSupport(HCONN connection, std::uint32_t code, void* buffer, std::uint32_t* size,
                  void* data) {
  RequestState* request = currentRequest;
  if (request == nullptr || connection != static_cast<HCONN>(request)) return 0;
  switch (code) {
    case HSE_REQ_SEND_URL_UNCHANGED:
      if (data == nullptr) return 0;
      return SendFileUnchanged(*request, static_cast<const char*>(data));
    case HSE_REQ_SEND_TEMPLATE:
      if (data == nullptr) return 0;
      return SendTemplate(*request, static_cast<const TagTableEntry*>(buffer),
                          static_cast<const char*>(data));
    case HSE_REQ_GET_PARAMETERS:
      if (data == nullptr) return 0;
      *static_cast<const char**>(data) =
          request->parameters.empty() ? nullptr : request->parameters.c_str();
      return 1;
    case HSE_REQ_GET_COOKIE:
      if (data == nullptr || buffer == nullptr) return 0;
      *static_cast<const char**>(data) = MHD_lookup_connection_value(
          request->connection, MHD_COOKIE_KIND, static_cast<const char*>(buffer));
      return 1;
    case HSE_REQ_ADD_RESPONSE_HEADER:
      if (buffer == nullptr) return 0;
      return AddResponseHeader(*request, static_cast<const char*>(buffer));
    case HSE_REQ_GET_CLIENT_ADDRESS: {
      if (data == nullptr) return 0;
      const char* address = ClientAddress(*request);
      *static_cast<const char**>(data) = address;
      return address != nullptr ? 1 : 0;
    }
    case HSE_REQ_GET_HEADER:
      if (data == nullptr || buffer == nullptr) return 0;
      *static_cast<const char**>(data) = MHD_lookup_connection_value(
          request->connection, MHD_HEADER_KIND, static_cast<const char*>(buffer));
      return 1;
    case HSE_REQ_SEND_STATUS:
      if (size == nullptr || *size < 400 || *size > 599) return 0;
      request->setResponse(*size, MakeStatusResponse(*size));
      return request->response != nullptr ? 1 : 0;
    case HSE_REQ_GET_SCHEME:
      if (data == nullptr) return 0;
      *static_cast<const char**>(data) =
          request->server->security.certificatePem.empty() ? "http" : "https";
      return 1;
    default:
      return 0;
  }
}

// ---- Dispatch ------------------------------------------------------------------------------

// True when `segments` begin with the segments of `root`, compared without regard to case.
bool BeginsWithRoot(const std::vector<std::string>& segments,
                    const std::vector<std::string>& root) {
  if (root.size() > segments.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!EqualsIgnoringCase(root[i], segments[i])) return false;
  }
  return true;
}

std::shared_ptr<const Extension> MatchExtension(Server& server,
                                                const std::vector<std::string>& segments) {
  std::lock_guard<std::mutex> lock(server.mutex);
  for (const auto& extension : server.extensions) {
    if (BeginsWithRoot(segments, extension->rootSegments)) return extension;
  }
  return nullptr;
}

// "/" names no file of the tree; a browser pointed at the bare server address is sent on to
// the entry page when one was set.
MHD_Result RedirectFromRoot(RequestState& request) {
  std::string target;
  {
    std::lock_guard<std::mutex> lock(request.server->mutex);
    target = request.server->rootRedirect;
  }
  if (target.empty()) return QueueStatus(request.connection, 404);
  MHD_Response* response = MakeStatusResponse(302);
  if (response != nullptr)
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, target.c_str());
  return QueueAndRelease(request.connection, 302, response);
}

MHD_Result ServeStatic(RequestState& request, const http::RequestPath& path) {
  if (path.segments.empty()) return RedirectFromRoot(request);
  const DocumentRoot* root = FindDocumentRoot(*request.server);
  if (root == nullptr || path.segments.empty()) return QueueStatus(request.connection, 404);
  std::string file = request.server->documentDirectory;
  for (const std::string& segment : path.segments) {
    if (file.empty() || file.back() != '/') file.push_back('/');
    file += segment;
  }
  LocatedFile located = LocateFile(*request.server, *root, file);
  if (located.cached != nullptr) {
    return MHD_queue_response(request.connection, 200, located.cached->response);
  }
  if (!located.file.fd) return QueueStatus(request.connection, 404);
  return QueueAndRelease(request.connection, 200, MakeFileResponse(std::move(located.file), file));
}

MHD_Result CallExtension(RequestState& request, const Extension& extension,
                         const http::RequestPath& path, const http::TargetParts& target,
                         const char* method) {
  const std::size_t rootSize = extension.rootSegments.size();
  // "/QDX/" is the bare root, as "/QDX" is: the main page rather than a directory.
  if (path.segments.size() > rootSize) {
    for (std::size_t i = rootSize; i < path.segments.size(); ++i) {
      request.pathInfo += '/';
      request.pathInfo += path.segments[i];
    }
    if (path.trailingSlash) request.pathInfo += '/';
    request.translatedPath = extension.pageDirectory + request.pathInfo;
  } else {
    request.translatedPath = extension.pageDirectory + "/" + kMainPageName;
  }

  request.parameters.assign(target.query);
  if (!request.body.empty()) {
    if (!request.parameters.empty()) request.parameters += '&';
    request.parameters += request.body;
  }
  const std::string query(target.query);
  const char* contentType = MHD_lookup_connection_value(request.connection, MHD_HEADER_KIND,
                                                        MHD_HTTP_HEADER_CONTENT_TYPE);

  EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.ConnID = &request;
  block.lpszMethod = method;
  block.lpszQueryString = query.c_str();
  block.lpszPathInfo = request.pathInfo.c_str();
  block.lpszPathTranslated = request.translatedPath.c_str();
  block.lpszContentType = contentType != nullptr ? contentType : "";
  block.ServerSupportFunction = &ServerSupport;

  RequestState* saved = currentRequest;
  currentRequest = &request;
  try {
    (void)extension.record.requestEntry(&block);  // the response, not the result, tells
  } catch (...) {
    request.setResponse(500, MakeStatusResponse(500));
  }
  currentRequest = saved;

  if (request.response == nullptr) request.setResponse(500, MakeStatusResponse(500));
  if (request.response == nullptr) return MHD_NO;
  if (request.shared != nullptr && !request.extraHeaders.empty()) {
    // The cached response is shared: headers go on a copy of one's own.
    const std::shared_ptr<const CachedFile> file = request.shared;
    request.setResponse(request.status, MakeBytesResponse(file->bytes, file->contentType));
    if (request.response == nullptr) return MHD_NO;
  }
  ApplyExtraHeaders(request.response, request.extraHeaders);
  const MHD_Result result =
      MHD_queue_response(request.connection, request.status, request.response);
  request.setResponse(0, nullptr);
  return result;
}

// True when `segments` begin with the segments of `root`, compared with their case.
bool BeginsWithExactRoot(const std::vector<std::string>& segments,
                         const std::vector<std::string>& root) {
  return root.size() <= segments.size() && std::equal(root.begin(), root.end(), segments.begin());
}

std::shared_ptr<const Handler> MatchHandler(Server& server,
                                            const std::vector<std::string>& segments) {
  std::lock_guard<std::mutex> lock(server.mutex);
  for (const auto& handler : server.handlers) {
    if (BeginsWithExactRoot(segments, handler->rootSegments)) return handler;
  }
  return nullptr;
}

// The handler whose root begins `rawPath` as spelled, for a path that cannot be decoded.
std::shared_ptr<const Handler> MatchHandlerSpelling(Server& server, std::string_view rawPath) {
  std::lock_guard<std::mutex> lock(server.mutex);
  for (const auto& handler : server.handlers) {
    std::string root;
    for (const std::string& segment : handler->rootSegments) root += "/" + segment;
    if (rawPath.substr(0, root.size()) == root &&
        (rawPath.size() == root.size() || rawPath[root.size()] == '/')) {
      return handler;
    }
  }
  return nullptr;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  if (key != nullptr) {
    static_cast<std::vector<HandlerHeader>*>(cls)->push_back(
        HandlerHeader{key, value != nullptr ? value : ""});
  }
  return MHD_YES;
}

void FreeHandlerBody(void* body) {
  const std::unique_ptr<std::string> owned(static_cast<std::string*>(body));
}

MHD_Response* MakeHandlerResponse(HandlerResponse&& answer) {
  auto body = std::make_unique<std::string>(std::move(answer.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &FreeHandlerBody, body.get());
  if (response == nullptr) return nullptr;
  (void)body.release();  // the response frees it through FreeHandlerBody
  if (!answer.contentType.empty() && IsSendableHeader("Content-Type", answer.contentType)) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  AddSecurityHeaders(response);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [name, value] : answer.headers) {
    if (IsSendableHeader(name, value)) headers.emplace_back(std::move(name), std::move(value));
  }
  ApplyExtraHeaders(response, headers);
  return response;
}

MHD_Result CallHandler(RequestState& request, const Handler& handler, const http::RequestPath& path,
                       const http::TargetParts& target, const char* method) {
  std::string below;
  for (std::size_t i = handler.rootSegments.size(); i < path.segments.size(); ++i) {
    below += '/';
    below += path.segments[i];
  }
  if (path.trailingSlash) below += '/';

  HandlerRequest call;
  call.method = method != nullptr ? method : "";
  call.path = below;
  call.query = target.query;
  call.body = request.body;
  call.encrypted = !request.server->security.certificatePem.empty();
  MHD_get_connection_values(request.connection, MHD_HEADER_KIND, &CollectHeader, &call.headers);

  HandlerResponse answer;
  try {
    answer = handler.handle(call);
  } catch (...) {
    return Refuse(request, 500);
  }
  const unsigned status = answer.status >= 100 && answer.status <= 599 ? answer.status : 500;
  if (status != answer.status) return Refuse(request, 500);
  return QueueAndRelease(request.connection, status, MakeHandlerResponse(std::move(answer)));
}

MHD_Result Dispatch(RequestState& request, const char* method) {
  const http::TargetParts target = http::SplitTarget(request.rawTarget);
  const http::RequestPath path = http::ParseRequestPath(target.path);
  if (path.status != 0) return Refuse(request, path.status);
  if (request.handler != nullptr) {
    return CallHandler(request, *request.handler, path, target, method);
  }
  if (auto extension = MatchExtension(*request.server, path.segments)) {
    if (extension->record.requestEntry != nullptr) {
      return CallExtension(request, *extension, path, target, method);
    }
  }
  return ServeStatic(request, path);
}

// ---- Host names ----------------------------------------------------------------------------

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// The host of a Host header or an allowed-host entry, lower case, without port and trailing dot;
// an IPv6 address keeps its brackets. Empty when it cannot be read.
std::string HostNameOf(std::string_view value) {
  std::string_view host = value;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string();
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return LowerCase(host);
}

// This machine's host name (and its first label) and the addresses of its interfaces other than
// loopback, as a Host header names them.
std::vector<std::string> ReadMachineNames() {
  std::vector<std::string> names;
  const std::string hostName = LowerCase(http::HostName());
  if (!hostName.empty()) {
    names.push_back(hostName);
    if (const std::size_t dot = hostName.find('.'); dot != std::string::npos) {
      names.push_back(hostName.substr(0, dot));
    }
  }
  for (const std::string& address : http::InterfaceAddresses()) {
    names.push_back(address.find(':') != std::string::npos ? "[" + LowerCase(address) + "]"
                                                           : address);
  }
  return names;
}

bool HostAllowed(Server& server, std::string_view hostHeader) {
  const std::string host = HostNameOf(hostHeader);
  if (host.empty()) return false;
  for (const char* fixed : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host == fixed) return true;
  }
  if (!server.listenHost.empty() && host == server.listenHost) return true;
  for (const std::string& allowed : server.security.allowedHosts) {
    if (host == allowed) return true;
  }
  std::lock_guard<std::mutex> lock(server.namesMutex);
  const auto now = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    if (std::find(server.machineNames.begin(), server.machineNames.end(), host) !=
        server.machineNames.end()) {
      return true;
    }
    // An address the machine gained since the names were read (a new lease, a new interface).
    if (pass > 0 || now - server.machineNamesRead < kMachineNamesRefresh) break;
    server.machineNames = ReadMachineNames();
    server.machineNamesRead = now;
  }
  return false;
}

// ---- The head watch ----------------------------------------------------------------------

void NotifyConnection(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                      MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<Server*>(cls);
  std::lock_guard<std::mutex> lock(server->watchMutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    server->watches.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  struct stat socket {};
  if (::fstat(info->connect_fd, &socket) != 0) return;
  server->watches[connection] = HeadWatch{
      .fd = info->connect_fd, .socket = socket.st_ino, .since = std::chrono::steady_clock::now()};
}

// The head of the connection's request has arrived (true) or is awaited from now on (false).
void MarkHead(Server& server, MHD_Connection* connection, bool complete) {
  std::lock_guard<std::mutex> lock(server.watchMutex);
  const auto found = server.watches.find(connection);
  if (found == server.watches.end()) return;
  found->second.headComplete = complete;
  found->second.since = std::chrono::steady_clock::now();
}

// Cuts connections whose request head is overdue. Shutting the socket down wakes the
// connection's own thread, which then ends the connection as a broken one.
void WatchHeads(Server* server) {
  const auto deadline = std::chrono::seconds(kRequestHeadDeadlineSeconds);
  std::unique_lock<std::mutex> lock(server->watchMutex);
  while (!server->watchStopping) {
    (void)server->watchWake.wait_for(lock, kHeadWatchInterval);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [connection, watch] : server->watches) {
      if (watch.headComplete || watch.cut || now - watch.since < deadline) continue;
      watch.cut = true;
      // The entry goes before libmicrohttpd closes the socket, so the descriptor is still the
      // connection's; the inode makes sure of it all the same.
      struct stat socket {};
      if (::fstat(watch.fd, &socket) != 0 || socket.st_ino != watch.socket) continue;
      (void)::shutdown(watch.fd, SHUT_RDWR);  // a socket already shut down has nothing to cut
    }
  }
}

void StopHeadWatch(Server& server) {
  {
    std::lock_guard<std::mutex> lock(server.watchMutex);
    server.watchStopping = true;
  }
  server.watchWake.notify_all();
  if (server.watchThread.joinable()) server.watchThread.join();
}

// ---- libmicrohttpd callbacks ---------------------------------------------------------------

void* LogUri(void* cls, const char* uri, MHD_Connection* connection) {
  auto request = std::make_unique<RequestState>();
  request->server = static_cast<Server*>(cls);
  request->connection = connection;
  request->rawTarget = uri != nullptr ? uri : "";
  // The query is taken from the target kept here, never from libmicrohttpd's parse of it. That
  // parse costs connection memory for every "&" and, with many of them, ends the connection
  // without an answer; emptying the query in the line it is about to parse (its own, writable
  // buffer, which it hands over before parsing) leaves it nothing to parse. Too long a query is
  // then answered 414 here.
  if (char* mark = uri != nullptr ? std::strchr(const_cast<char*>(uri), '?') : nullptr) {
    mark[1] = '\0';
  }
  return request.release();  // libmicrohttpd keeps it until RequestCompleted
}

void RequestCompleted(void* cls, MHD_Connection* connection, void** requestClosure,
                      MHD_RequestTerminationCode /*code*/) {
  const std::unique_ptr<RequestState> request(static_cast<RequestState*>(*requestClosure));
  *requestClosure = nullptr;
  // A kept-alive connection owes the next request's head within the deadline too.
  MarkHead(*static_cast<Server*>(cls), connection, false);
}

MHD_Result CountContentLength(void* cls, MHD_ValueKind /*kind*/, const char* key,
                              const char* /*value*/) {
  if (key != nullptr && EqualsIgnoringCase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    ++*static_cast<int*>(cls);
  }
  return MHD_YES;
}

// First call, headers complete: refuse what must not go further before any body is read.
MHD_Result CheckHeaders(RequestState& request, const char* method) {
  MHD_Connection* connection = request.connection;
  {
    const std::string_view rawPath = http::SplitTarget(request.rawTarget).path;
    const http::RequestPath path = http::ParseRequestPath(rawPath);
    if (path.status == 0) {
      request.handler = MatchHandler(*request.server, path.segments);
    } else {
      // A path the server refuses anyway is refused in the form its root speaks.
      request.handler = MatchHandlerSpelling(*request.server, rawPath);
      if (request.handler != nullptr) return Refuse(request, path.status);
    }
  }
  int lengths = 0;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountContentLength, &lengths);
  // Two lengths, or a length beside chunked framing, let a front end and this server disagree
  // about where the request ends.
  if (lengths > 1) return Refuse(request, 400);
  if (lengths == 1 && MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                  MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
    return Refuse(request, 400);
  }
  // A name this machine does not answer to: a page that rebound its own name to this address.
  if (const char* host =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
    if (!HostAllowed(*request.server, host)) return Refuse(request, 421);
  }
  if (http::SplitTarget(request.rawTarget).query.size() > kMaxQuery) {
    return Refuse(request, 414);
  }
  const std::string_view verb(method != nullptr ? method : "");
  const bool read = verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD;
  const bool write = verb == MHD_HTTP_METHOD_POST ||
                     (request.handler != nullptr &&
                      (verb == MHD_HTTP_METHOD_PUT || verb == MHD_HTTP_METHOD_PATCH ||
                       verb == MHD_HTTP_METHOD_DELETE));
  if (!read && !write) return Refuse(request, 405);
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long announced = std::strtoull(length, &end, 10);
    if (errno == 0 && end != length && announced > kMaxBody) return Refuse(request, 413);
  }
  const char* type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  // A handler reads bodies of any type (JSON); the extension only forms.
  request.collectBody =
      request.handler != nullptr ||
      (type != nullptr && StartsWithIgnoringCase(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED));
  return MHD_YES;
}

MHD_Result HandleAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                        const char* /*version*/, const char* uploadData, std::size_t* uploadSize,
                        void** requestClosure) {
  auto* request = static_cast<RequestState*>(*requestClosure);
  if (request == nullptr) {  // not expected: the URI log callback makes one for each request
    request = static_cast<RequestState*>(LogUri(cls, url, connection));
    *requestClosure = request;
  }
  request->connection = connection;
  if (!request->headersChecked) {
    request->headersChecked = true;
    MarkHead(*request->server, connection, true);
    return CheckHeaders(*request, method);
  }
  if (*uploadSize != 0) {
    request->bodyBytes += *uploadSize;
    if (request->bodyBytes > kMaxDiscardedBody) return MHD_NO;
    if (request->bodyBytes <= kMaxBody && request->collectBody) {
      request->body.append(uploadData, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (request->bodyBytes > kMaxBody) return Refuse(*request, 413);
  return Dispatch(*request, method);
}

// ---- Listening socket ----------------------------------------------------------------------

// The numeric host of a socket address as a URL writes it: "127.0.0.1", "[::1]".
std::string UrlHost(const sockaddr_storage& address, socklen_t size) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
}

// Opens the listening socket for NVKQDX_LISTEN ("host:port", "[v6]:port"). 0 or an errno value.
int OpenListener(const ListenSetting& setting, UniqueFd& socketOut, int& portOut, int& familyOut,
                 std::string& hostOut) {
  const std::string& host = setting.host;
  const std::string port = std::to_string(setting.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A host name that names no address of any kind cannot be listened on either.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return EADDRNOTAVAIL;
  }
  int error = EADDRNOTAVAIL;
  for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
    UniqueFd fd(::socket(item->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      error = errno;
      continue;
    }
    const int on = 1;
    // Restarts at once after TIME_WAIT; without it a quick restart merely waits for the port.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), item->ai_addr, item->ai_addrlen) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
      error = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) {
      error = errno;
      continue;
    }
    portOut = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    familyOut = item->ai_family;
    hostOut = UrlHost(bound, boundSize);
    socketOut = std::move(fd);
    ::freeaddrinfo(found);
    return 0;
  }
  ::freeaddrinfo(found);
  return error != 0 ? error : EADDRNOTAVAIL;
}

// ---- The eight operations ------------------------------------------------------------------

void BlockUnload() {}
void AllowUnload() {}

int StartupHttpServer(const ServerStartupRecord* record, ServerHandle* handle) {
  if (handle != nullptr) *handle = 0;
  if (record == nullptr || handle == nullptr) return EINVAL;
  auto server = std::make_shared<Server>();
  server->documentDirectory =
      FixedText(record->documentDirectory, sizeof record->documentDirectory);
  while (server->documentDirectory.size() > 1 && server->documentDirectory.back() == '/') {
    server->documentDirectory.pop_back();
  }

  {
    std::lock_guard<std::mutex> lock(securityMutex);
    server->security = nextSecurity;
  }
  for (std::string& allowed : server->security.allowedHosts) allowed = HostNameOf(allowed);
  if (server->security.connectionsPerAddress == 0) {
    server->security.connectionsPerAddress = kDefaultConnectionsPerAddress;
  }
  const bool tls = !server->security.certificatePem.empty();
  if (tls && (server->security.keyPem.empty() || !MHD_is_feature_supported(MHD_FEATURE_TLS))) {
    return EPROTONOSUPPORT;
  }

  ListenSetting setting;
  const char* configured = std::getenv("NVKQDX_LISTEN");
  if (!ParseListenSetting(configured != nullptr ? configured : "", &setting)) return EINVAL;
  if (!setting.host.empty()) {
    server->listenHost = LowerCase(
        setting.host.find(':') != std::string::npos ? "[" + setting.host + "]" : setting.host);
  }
  server->machineNames = ReadMachineNames();
  server->machineNamesRead = std::chrono::steady_clock::now();
  UniqueFd listener;
  int family = AF_INET;
  const int error = OpenListener(setting, listener, server->port, family, server->boundHost);
  if (error != 0) return error;

  unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  // The key and certificate are read from the server's own copies, which outlive the daemon.
  const MHD_OptionItem tlsOptions[] = {
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(server->security.keyPem.c_str())},
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(server->security.certificatePem.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  const MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
  server->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &HandleAccess, server.get(), MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(listener.get()), MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, server->security.connectionsPerAddress,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryLimit, MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_URI_LOG_CALLBACK, &LogUri, server.get(), MHD_OPTION_NOTIFY_COMPLETED,
      &RequestCompleted, server.get(), MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection,
      server.get(), MHD_OPTION_ARRAY, tls ? tlsOptions : noOptions, MHD_OPTION_END);
  if (server->daemon == nullptr) return tls ? EPROTO : EIO;
  (void)listener.release();  // the daemon closes it when it stops
  server->watchThread = std::thread(&WatchHeads, server.get());
  std::lock_guard<std::mutex> lock(serversMutex);
  while (nextHandle == 0 || servers.count(nextHandle) != 0) ++nextHandle;
  *handle = nextHandle++;
  servers.emplace(*handle, std::move(server));
  return 0;
}

int SetIsapiStackSize(ServerHandle handle, std::uint32_t /*size*/) {
  // Threads keep the platform's default stack: the size asked for was a 32-bit era's limit.
  return FindServer(handle) != nullptr ? 0 : EINVAL;
}

int RegisterIsapiExtension(ServerHandle handle, const ExtensionRecord* record) {
  const std::shared_ptr<Server> server = FindServer(handle);
  if (server == nullptr || record == nullptr) return EINVAL;
  auto extension = std::make_shared<Extension>();
  extension->record = *record;
  const std::string root = FixedText(record->urlRoot, sizeof record->urlRoot);
  const http::RequestPath rootPath = http::ParseRequestPath(root);
  if (rootPath.status != 0) return EINVAL;
  extension->rootSegments = rootPath.segments;
  extension->pageDirectory = FixedText(record->pageDirectory, sizeof record->pageDirectory);
  while (!extension->pageDirectory.empty() && extension->pageDirectory.back() == '/') {
    extension->pageDirectory.pop_back();
  }
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    for (const auto& other : server->extensions) {
      if (other->rootSegments.size() == extension->rootSegments.size() &&
          BeginsWithRoot(other->rootSegments, extension->rootSegments)) {
        return EEXIST;
      }
    }
  }
  if (record->versionCallback != nullptr) {
    HSE_VERSION_INFO version{};
    if (record->versionCallback(&version) == 0) return EINVAL;
  }
  std::lock_guard<std::mutex> lock(server->mutex);
  // Longer roots first, so that "/QDX/sub" wins over "/QDX".
  auto place = server->extensions.begin();
  while (place != server->extensions.end() &&
         (*place)->rootSegments.size() >= extension->rootSegments.size()) {
    ++place;
  }
  server->extensions.insert(place, std::move(extension));
  return 0;
}

int RegisterHandler(ServerHandle handle, std::string_view urlRoot, RequestHandler handler) {
  const std::shared_ptr<Server> server = FindServer(handle);
  if (server == nullptr || !handler || urlRoot.empty() || urlRoot.front() != '/') return EINVAL;
  const http::RequestPath rootPath = http::ParseRequestPath(urlRoot);
  if (rootPath.status != 0 || rootPath.segments.empty()) return EINVAL;
  auto entry = std::make_shared<Handler>();
  entry->rootSegments = rootPath.segments;
  entry->handle = std::move(handler);
  std::lock_guard<std::mutex> lock(server->mutex);
  for (const auto& other : server->handlers) {
    if (other->rootSegments == entry->rootSegments) return EEXIST;
  }
  // Longer roots first, so that a root below another one wins.
  auto place = server->handlers.begin();
  while (place != server->handlers.end() &&
         (*place)->rootSegments.size() >= entry->rootSegments.size()) {
    ++place;
  }
  server->handlers.insert(place, std::move(entry));
  return 0;
}

int ShutdownHttpServer(ServerHandle handle) {
  // Stopping joins every request thread, the caller's own among them.
  if (currentRequest != nullptr) return EDEADLK;
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(serversMutex);
    auto found = servers.find(handle);
    if (found == servers.end()) return EINVAL;
    server = std::move(found->second);
    servers.erase(found);
  }
  // Joins the listening thread and every connection thread, so no request entry or handler
  // runs once it returns; it also closes the listening socket.
  MHD_stop_daemon(server->daemon);
  server->daemon = nullptr;
  StopHeadWatch(*server);
  std::vector<std::shared_ptr<const Extension>> extensions;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    extensions.swap(server->extensions);
  }
  for (const auto& extension : extensions) {
    if (extension->record.terminationCallback != nullptr) {
      (void)extension->record.terminationCallback(kTerminateMustUnload);  // nothing to do on 0
    }
  }
  return 0;
}

// Copies `part` into `destination` of `size` bytes (0 meaning the 256 bytes callers use).
bool CopyPart(std::string_view part, char* destination, int size) {
  if (destination == nullptr) return true;
  const std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) : 256;
  if (part.size() >= capacity) {
    destination[0] = '\0';
    return false;
  }
  if (!part.empty()) std::memcpy(destination, part.data(), part.size());
  destination[part.size()] = '\0';
  return true;
}

int SplitPath(const char* path, char* drive, int driveSize, char* directory, int directorySize,
              char* fileName, int fileNameSize, char* extension, int extensionSize) {
  if (path == nullptr) return EINVAL;
  const std::string_view text(path);
  const std::size_t slash = text.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view suffix =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  bool fits = CopyPart("", drive, driveSize);
  fits = CopyPart(folder, directory, directorySize) && fits;
  fits = CopyPart(stem, fileName, fileNameSize) && fits;
  fits = CopyPart(suffix, extension, extensionSize) && fits;
  return fits ? 0 : ERANGE;
}

int MakePath(char* destination, int destinationSize, const char* drive, const char* directory,
             const char* fileName, const char* extension) {
  if (destination == nullptr) return EINVAL;
  std::string path;
  if (drive != nullptr) path += drive;
  if (directory != nullptr && *directory != '\0') {
    path += directory;
    if (path.back() != '/') path.push_back('/');
  }
  if (fileName != nullptr) path += fileName;
  if (extension != nullptr && *extension != '\0') {
    if (*extension != '.') path.push_back('.');
    path += extension;
  }
  return CopyPart(path, destination, destinationSize) ? 0 : ERANGE;
}

}  // namespace

int LoadServerLibrary(ServerLibrary* library) {
  if (library == nullptr) return 0;
  library->VOXABlockUnload = &BlockUnload;
  library->VOXAStartupHTTPServer = &StartupHttpServer;
  library->VOXASetIsapiStackSize = &SetIsapiStackSize;
  library->VOXARegisterIsapiExtension = &RegisterIsapiExtension;
  library->VOXAShutdownHTTPServer = &ShutdownHttpServer;
  library->VOXAAllowUnload = &AllowUnload;
  library->OSSplitPath = &SplitPath;
  library->OSMakePath = &MakePath;
  return 1;
}

void SetServerSecurity(const ServerSecurity& security) {
  std::lock_guard<std::mutex> lock(securityMutex);
  nextSecurity = security;
}

bool ParseListenSetting(std::string_view text, ListenSetting* setting) {
  if (text.empty()) text = "127.0.0.1:8080";
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return false;
  }
  int number = 0;
  for (const char c : port) number = number * 10 + (c - '0');
  if (number > 65535) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  setting->host = std::string(host);
  setting->port = number;
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringCase(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string_view> HandlerRequest::header(std::string_view name) const {
  for (const HandlerHeader& entry : headers) {
    if (EqualsIgnoringCase(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

int RegisterRequestHandler(ServerHandle handle, std::string_view urlRoot, RequestHandler handler) {
  return RegisterHandler(handle, urlRoot, std::move(handler));
}

int ServerListeningPort(ServerHandle handle) {
  const std::shared_ptr<Server> server = FindServer(handle);
  return server != nullptr ? server->port : 0;
}

std::string ServerListeningHost(ServerHandle handle) {
  const std::shared_ptr<Server> server = FindServer(handle);
  return server != nullptr ? server->boundHost : std::string();
}

int SetServerRootRedirect(ServerHandle handle, std::string_view target) {
  const std::shared_ptr<Server> server = FindServer(handle);
  // A target that is not an absolute path of this server could send the browser elsewhere.
  if (server == nullptr || target.empty() || target.front() != '/' ||
      target.find_first_of("\r\n") != std::string_view::npos ||
      (target.size() > 1 && target[1] == '/')) {
    return EINVAL;
  }
  std::lock_guard<std::mutex> lock(server->mutex);
  server->rootRedirect = std::string(target);
  return 0;
}

std::size_t ServerHeldFileCount(ServerHandle handle) {
  const std::shared_ptr<Server> server = FindServer(handle);
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> lock(server->cacheMutex);
  return server->cache.size();
}

}  // namespace platform
