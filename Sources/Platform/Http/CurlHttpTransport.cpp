/*
 * Sends HTTP requests through one libcurl multi handle on a thread of its own, while the senders
 * wait as coroutines. A sender's thread builds a Transfer, gives it the coroutine's completion
 * handler and queues it under a mutex. The worker loop starts it, libcurl calls the body, header
 * and progress callbacks on it, and the outcome is posted to the sender's executor. A cancel
 * travels the same way, as an id in a second queue. Stopping the worker completes whatever is
 * still open with the cancellation error.
 */
#include "Platform/Http/CurlHttpTransport.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Executor.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Io/FileDescriptorIo.h"
#include "Platform/Settings/Settings.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvina::platform {
namespace {

// Domain of failures libcurl reports; the code beside it is a CURLcode, or a CURLMcode when the
// multi handle refuses a transfer.
constexpr const char* kCurlDomain = "curl";
constexpr const char* kSetupDomain = "CurlHttpTransport";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// An open file descriptor, closed with its owner.
class OwnedFd {
 public:
  // -1 stands for no descriptor, since 0 is a valid one. Moving leaves -1 behind, so exactly one
  // owner closes the descriptor.
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a second reset from closing a descriptor the system has since
    // given to someone else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

using Completion = asio::any_completion_handler<void(std::exception_ptr, HttpResponse)>;

void initialiseLibcurl() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next Worker tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw PlatformError(kCurlDomain, CURLE_FAILED_INIT, "libcurl could not be initialised");
    }
  });
}

std::vector<Certificate> loadCertificates(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throwSystemError(errno, "Cannot read the extra CA file " + file.string());
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads the memory of `pem` without copying it, so `pem` is declared first and outlives
  // it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Certificate> certificates;
  // Reads one certificate per round, so a bundle of several is taken whole. The loop ends at the
  // first read that yields none, the end of the text included.
  while (bio) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    certificates.emplace_back(certificate);
  }
  // The read that ended the loop left an error in OpenSSL's per-thread queue, where a later
  // OpenSSL call on this thread could mistake it for its own.
  ERR_clear_error();
  if (certificates.empty()) {
    throw PlatformError(kSetupDomain, 1, "The extra CA file " + file.string() + " holds no PEM certificate");
  }
  return certificates;
}

// Adds the extra authorities to the store libcurl filled from the system's bundle. Runs on the
// worker thread; the certificates are only read.
CURLcode addExtraAuthorities(CURL*, void* sslContext, void* certificates) {
  // The store takes its own reference to each certificate, so the vector keeps ownership and
  // serves many transfers.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const auto& certificate : *static_cast<const std::vector<Certificate>*>(certificates)) {
    X509_STORE_add_cert(store, certificate.get());  // a duplicate is refused harmlessly
  }
  ERR_clear_error();
  return CURLE_OK;
}

// One request from preparation to completion. Prepared on the sender's thread, then touched only by
// the worker thread until its completion is posted.
struct Transfer {
  // Names the transfer in the cancel queue and in `active_`. A cancel carries this number rather
  // than a pointer, so it may arrive after the transfer is gone.
  std::uint64_t id = 0;
  EasyHandle easy;
  HeaderList headers;
  std::string requestBody;
  std::string method;
  std::size_t maxResponseBytes = 0;
  // Set by receiveBody when it aborts over the limit, so that finish can tell this from libcurl's
  // general write error.
  bool bodyTooLarge = false;
  // A streamed request body: shared bytes read from `uploadOffset`, or an open file.
  std::shared_ptr<const std::string> uploadBytes;
  std::size_t uploadOffset = 0;
  OwnedFd uploadFile;
  // The response body's file, when the request named one; `writeError` is the errno of a failed write.
  OwnedFd responseFile;
  int writeError = 0;
  std::function<void(const HttpTransferProgress&)> onProgress;
  // What the listener was told last; reportProgress compares against it.
  HttpTransferProgress lastProgress;
  HttpResponse response;
  // libcurl writes here for as long as the easy handle uses it, so the buffer lives in the
  // Transfer, whose heap address stays the same while its unique_ptr moves between queues.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Boost 1.81's any_completion_handler cannot be move-assigned (it would wrap itself), so it is
  // only ever constructed in place.
  std::optional<Completion> completion;
  Executor work;  // the waiting coroutine's executor, tracked so that it does not run out of work
};

// The outcome on its way to the waiting coroutine. Move-only on purpose: a copy of the completion
// handler would wrap the handler in itself.
struct PostedCompletion {
  Completion completion;
  std::exception_ptr error;
  HttpResponse response;

  PostedCompletion(Completion c, std::exception_ptr e, HttpResponse r)
      : completion(std::move(c)), error(std::move(e)), response(std::move(r)) {}
  PostedCompletion(PostedCompletion&&) = default;
  PostedCompletion(const PostedCompletion&) = delete;

  void operator()() {
    // Drops the cancel handler before the coroutine resumes, so that a later cancellation no
    // longer reaches this finished request.
    asio::get_associated_cancellation_slot(completion).clear();
    std::move(completion)(error, std::move(response));
  }
};

// libcurl's write callback: the piece goes to the response file when there is one, otherwise into
// memory under `maxResponseBytes`. A return value below `length` makes libcurl end the transfer
// with an error, whose cause is left in the Transfer for finish.
std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.responseFile) {
    if (!writeAll(transfer.responseFile.get(), data, length)) {
      // finish takes a nonzero `writeError` as the sign of a failed write, so an errno of 0 is
      // replaced by EIO.
      transfer.writeError = errno != 0 ? errno : EIO;
      return 0;
    }
    return length;
  }
  // Compares with the room left instead of adding, which could overflow; the body never exceeds
  // the limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes held, a piece of 3
  // is refused because 3 > 2, and a piece of 2 still fits.
  if (length > transfer.maxResponseBytes - transfer.response.body.size()) {
    transfer.bodyTooLarge = true;
    return 0;  // any short count aborts the transfer
  }
  transfer.response.body.append(data, length);
  return length;
}

std::string_view trimmedHeaderText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // For " text/html\r\n", `first` is 1 and `last` is 9, which gives the 9 characters "text/html".
  // Text of blanks alone has returned empty above.
  return text.substr(first, last - first + 1);
}

// libcurl's header callback, called once per complete header line, the status line and the closing
// blank line included. A status line starts a new response, so the headers collected at the end
// are those of the last one.
std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.response.headers.clear();  // an interim 1xx response or a followed redirect came before
    // Empties the file of what an earlier response wrote. ftruncate leaves the file position where
    // it was, so without the lseek the next write would leave a gap of zero bytes at the start.
    if (transfer.responseFile && (::ftruncate(transfer.responseFile.get(), 0) != 0 ||
                                  ::lseek(transfer.responseFile.get(), 0, SEEK_SET) != 0)) {
      transfer.writeError = errno;
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon; returning the full length skips it without
  // aborting.
  if (colon == std::string_view::npos) return length;
  transfer.response.headers.push_back(
      {std::string(trimmedHeaderText(line.substr(0, colon))), std::string(trimmedHeaderText(line.substr(colon + 1)))});
  return length;
}

// libcurl's read callback; returning 0 tells it that the body has ended. A shared body of 10 bytes
// read with a capacity of 4 goes out as 4, 4 and 2, then 0.
std::size_t sendBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t capacity = size * count;
  if (transfer.uploadBytes) {
    const std::size_t length = std::min(capacity, transfer.uploadBytes->size() - transfer.uploadOffset);
    std::memcpy(buffer, transfer.uploadBytes->data() + transfer.uploadOffset, length);
    transfer.uploadOffset += length;
    return length;
  }
  for (;;) {
    const ssize_t got = ::read(transfer.uploadFile.get(), buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal is tried again; another failure aborts the transfer, since a
    // return of 0 would pass for the end of the body.
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Lets libcurl go back in the body when it has to send it again, for example after a redirect.
// CANTSEEK tells it that it may look for another way, while FAIL ends the transfer. An offset
// equal to the size is accepted, and the next read then returns 0.
int seekBody(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (transfer.uploadBytes) {
    if (static_cast<std::uint64_t>(offset) > transfer.uploadBytes->size()) return CURL_SEEKFUNC_FAIL;
    transfer.uploadOffset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  return ::lseek(transfer.uploadFile.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL
                                                                                     : CURL_SEEKFUNC_OK;
}

// Reports only changes, so a caller sees each byte count once.
int reportProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                   curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const HttpTransferProgress now{static_cast<int>(status), uploaded, uploadTotal, downloaded, downloadTotal};
  const auto& last = transfer.lastProgress;
  // libcurl calls this often, also while nothing moves, so an unchanged state ends here. Returning
  // 0 lets the transfer go on; most other values would abort it.
  if (now.sent == last.sent && now.received == last.received && now.expectedToSend == last.expectedToSend &&
      now.expectedToReceive == last.expectedToReceive && now.statusCode == last.statusCode) {
    return 0;
  }
  // Stored before the call, so a listener that throws is not told the same numbers again.
  transfer.lastProgress = now;
  // The caller is libcurl's C code, which an exception must not unwind through.
  try {
    transfer.onProgress(now);
  } catch (...) {
    // A listener's failure is its own; the transfer goes on.
  }
  return 0;
}

// curl_easy_setopt is variadic and converts nothing, so `Value` must be exactly the type the
// option reads: hence the 1L, the casts to curl_off_t and the void pointers at the calls.
template <class Value>
void setOption(CURL* easy, CURLoption option, Value value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    throw PlatformError(kCurlDomain, code, curl_easy_strerror(code));
  }
}

void appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  // On failure the old list is untouched and `list` still owns it.
  if (extended == nullptr) throw std::bad_alloc();
  (void)list.release();
  // The append returns the same head for a list that was not empty. The release above keeps this
  // reset from freeing the list it is about to own.
  list.reset(extended);
}

// Compares names without regard to ASCII case: setting bit 0x20 turns 'C' (0x43) into 'c' (0x63)
// and leaves '-' (0x2D) as it is.
bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

CurlHttpTransportOptions CurlHttpTransportOptions::fromSettings(const Settings& settings) {
  CurlHttpTransportOptions options;
  options.extraCaFile = settings.extraCaFile;
  return options;
}

// Drives every transfer of one transport on a libcurl multi handle, on its own thread.
// submit(), cancel() and stop() are thread-safe; everything else runs on the worker thread.
class CurlHttpTransport::Worker {
 public:
  explicit Worker(CurlHttpTransportOptions options) : options_(std::move(options)) {
    initialiseLibcurl();
    if (options_.extraCaFile) extraAuthorities_ = loadCertificates(*options_.extraCaFile);
    multi_.reset(curl_multi_init());
    if (!multi_) throw PlatformError(kCurlDomain, CURLE_FAILED_INIT, "libcurl multi handle could not be created");
    // Started last, because run() uses the multi handle at once and a constructor that throws
    // earlier then has no thread to join.
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() { stop(); }

  // Builds the easy handle and opens the files on the sender's thread, before the worker knows of
  // the transfer. A failure here is thrown straight to the sender, and the half-built Transfer
  // frees what it holds.
  std::unique_ptr<Transfer> prepare(HttpTransferRequest extended) const {
    HttpRequest& request = extended.request;
    auto transfer = std::make_unique<Transfer>();
    transfer->id = nextId_.fetch_add(1);
    transfer->maxResponseBytes = options_.maxResponseBytes;
    transfer->method = std::move(request.method);
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) throw PlatformError(kCurlDomain, CURLE_FAILED_INIT, "libcurl easy handle could not be created");
    CURL* easy = transfer->easy.get();

    setOption(easy, CURLOPT_URL, request.url.c_str());
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // With no redirects allowed, a 3xx response is returned to the caller like any other.
    if (extended.maxRedirects > 0) {
      setOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
      setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      setOption(easy, CURLOPT_MAXREDIRS, static_cast<long>(extended.maxRedirects));
    } else {
      setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (extended.stallLimit) {
      // Together these end a transfer that stays below 1 byte per second for the given time: with
      // a `stallLimit` of 30, after 30 seconds of near silence, however long the whole transfer
      // may take.
      setOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      setOption(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(extended.stallLimit->count()));
    }
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
    // threads.
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl takes 0 as no time limit.
    setOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (extended.responseBodyFile) {
      const int fd = ::open(extended.responseBodyFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // O_TRUNC drops an existing file's content, 0600 lets only the owner read a newly created
      // one, and O_CLOEXEC keeps the descriptor out of programs this process starts.
      if (fd < 0) throwSystemError(errno, "Cannot open the response body file");
      transfer->responseFile = OwnedFd(fd);
    } else {
      // Refuses a response whose announced length is over the limit before its body is read;
      // receiveBody covers bodies that come without a length. A response written to a file has no
      // size limit here.
      setOption(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponseBytes));
    }
    if (extended.onProgress) {
      transfer->onProgress = std::move(extended.onProgress);
      // libcurl calls the progress function only while NOPROGRESS is off.
      setOption(easy, CURLOPT_NOPROGRESS, 0L);
      setOption(easy, CURLOPT_XFERINFOFUNCTION, &reportProgress);
      setOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(transfer.get()));
    }
    setOption(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    // The way back from an easy handle to its Transfer, used by finish. The raw pointers set here
    // rely on the Transfer staying on the heap until its handle leaves the multi handle.
    setOption(easy, CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
    setOption(easy, CURLOPT_WRITEFUNCTION, &receiveBody);
    setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
    setOption(easy, CURLOPT_HEADERFUNCTION, &receiveHeader);
    setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
    if (!extraAuthorities_.empty()) {
      setOption(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraAuthorities);
      // The option takes a plain void pointer; the callback casts it back to const. The vector
      // belongs to the Worker, which outlives the running transfers.
      setOption(easy, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&extraAuthorities_)));
      // A cached store would be shared between handles and could be swapped in after the callback.
      setOption(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }

    if (transfer->method == "GET" && !request.body) {
      setOption(easy, CURLOPT_HTTPGET, 1L);
    } else if (transfer->method == "POST") {
      setOption(easy, CURLOPT_POST, 1L);
    } else {
      setOption(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
    }
    if (extended.streamedBody) {
      curl_off_t size = 0;
      if (extended.streamedBody->bytes) {
        transfer->uploadBytes = std::move(extended.streamedBody->bytes);
        size = static_cast<curl_off_t>(transfer->uploadBytes->size());
      } else {
        const int fd = ::open(extended.streamedBody->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throwSystemError(errno, "Cannot open the request body file");
        // Owned before fstat, so the throw below closes it too.
        transfer->uploadFile = OwnedFd(fd);
        struct stat status {};
        if (::fstat(fd, &status) != 0) throwSystemError(errno, "Cannot read the request body file");
        size = static_cast<curl_off_t>(status.st_size);
      }
      setOption(easy, CURLOPT_UPLOAD, 1L);
      // UPLOAD makes libcurl send a PUT, so the method is named again to keep a streamed POST a
      // POST.
      setOption(easy, CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
      setOption(easy, CURLOPT_INFILESIZE_LARGE, size);
      setOption(easy, CURLOPT_READFUNCTION, &sendBody);
      setOption(easy, CURLOPT_READDATA, static_cast<void*>(transfer.get()));
      setOption(easy, CURLOPT_SEEKFUNCTION, &seekBody);
      setOption(easy, CURLOPT_SEEKDATA, static_cast<void*>(transfer.get()));
    } else if (request.body || transfer->method == "POST") {
      transfer->requestBody = std::move(request.body).value_or(std::string());
      // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so the text
      // is kept in the Transfer.
      setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->requestBody.size()));
      setOption(easy, CURLOPT_POSTFIELDS, transfer->requestBody.c_str());
    }

    for (const auto& header : request.headers) {
      // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
      // sends it with an empty value. The two appended below use the first form to suppress
      // libcurl's own headers.
      appendHeader(transfer->headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // libcurl would otherwise add headers of its own choosing to bodies.
    appendHeader(transfer->headers, "Expect:");
    if (!hasHeader(request, "Content-Type")) appendHeader(transfer->headers, "Content-Type:");
    setOption(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    return transfer;
  }

  // The stop flag is tested and the queue filled under one lock, so a transfer either gets in
  // before the worker's last look at the queue or is completed here as cancelled.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(transfer));
        // Ends the worker's poll at once. A wakeup sent while the worker is not polling is
        // remembered and makes its next poll return immediately, so none is lost.
        curl_multi_wakeup(multi_.get());
        return;
      }
    }
    complete(std::move(transfer), cancellationError());
  }

  // Only leaves the id for the worker, since the easy and multi handles are its alone. After a
  // stop there is nothing to do: the worker cancels all that is open.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    cancels_.push_back(id);
    curl_multi_wakeup(multi_.get());
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      curl_multi_wakeup(multi_.get());
    }
    // Joined with the mutex released, because run() needs it to leave its loop. Once the join
    // returns, the open transfers have had their cancellation posted.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // The mutex is held when the loop tests `stopping_` and takes the queues, and released while
    // libcurl works, so senders do not wait for network work.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto incoming = std::move(incoming_);
      // A moved-from vector has no guaranteed content, so it is cleared before it is used again.
      incoming_.clear();
      auto cancels = std::move(cancels_);
      cancels_.clear();
      lock.unlock();

      // Starts come before cancels: when transfer 7 is submitted and cancelled within one round,
      // start puts 7 into `active_` and abort finds it there. In the other order the cancel would
      // be dropped and the request would run on.
      for (auto& transfer : incoming) start(std::move(transfer));
      for (const auto id : cancels) abort(id);
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        // Both values are passed before finish removes the handle, after which `message` is no
        // longer valid.
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      // Sleeps until a socket is ready, a libcurl timer is due or a wakeup comes, for 1000 ms at
      // the longest.
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);

      lock.lock();
    }
    // Still under the lock, with `stopping_` set: submit adds nothing more, so this takes the last
    // of the queue.
    auto incoming = std::move(incoming_);
    lock.unlock();
    for (auto& transfer : incoming) complete(std::move(transfer), cancellationError());
    while (!active_.empty()) abort(active_.begin()->first);
  }

  void start(std::unique_ptr<Transfer> transfer) {
    // A refused transfer never enters `active_`, which therefore lists just the transfers the
    // multi handle holds. abort and finish keep this by removing from both.
    if (const CURLMcode code = curl_multi_add_handle(multi_.get(), transfer->easy.get()); code != CURLM_OK) {
      complete(std::move(transfer), std::make_exception_ptr(PlatformError(kCurlDomain, code, curl_multi_strerror(code))));
      return;
    }
    const auto id = transfer->id;
    active_.emplace(id, std::move(transfer));
  }

  void abort(std::uint64_t id) {
    const auto it = active_.find(id);
    if (it == active_.end()) return;  // already finished
    auto transfer = std::move(it->second);
    active_.erase(it);
    // The handle must leave the multi handle before complete destroys it.
    curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    complete(std::move(transfer), cancellationError());
  }

  // Ends a transfer libcurl is done with. The status is read while the easy handle still exists,
  // and libcurl's result is replaced where a callback recorded a more exact cause.
  void finish(CURL* easy, CURLcode result) {
    void* user = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    const auto it = active_.find(static_cast<Transfer*>(user)->id);
    auto transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);

    // OK means that a response arrived, whatever its status: a 404 is returned as a response, not
    // thrown.
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->response.statusCode = static_cast<int>(status);
      complete(std::move(transfer), nullptr);
      return;
    }
    std::string description;
    // A callback that aborts shows up as a general write error, so the recorded causes are looked
    // at first.
    if (transfer->writeError != 0) {
      result = CURLE_WRITE_ERROR;
      description = std::string("Cannot write the response body: ") + std::strerror(transfer->writeError);
    } else if (transfer->bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      result = CURLE_FILESIZE_EXCEEDED;
      description = "The response body is larger than " + std::to_string(transfer->maxResponseBytes) + " bytes";
    } else {
      // The buffer holds the details of this failure when libcurl wrote any; otherwise the fixed
      // text for the code is used.
      description = transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer : curl_easy_strerror(result);
    }
    complete(std::move(transfer), std::make_exception_ptr(PlatformError(kCurlDomain, result, std::move(description))));
  }

  // Posts the outcome to the waiting coroutine's executor; the easy handle is released here first.
  static void complete(std::unique_ptr<Transfer> transfer, std::exception_ptr error) {
    // The handler and the executor are moved out before the Transfer is destroyed, as both are
    // needed for the post.
    Completion completion(std::move(*transfer->completion));
    auto work = std::move(transfer->work);
    // A failed transfer hands over an empty response, not the part received so far.
    HttpResponse response = error ? HttpResponse{} : std::move(transfer->response);
    transfer.reset();
    // post never runs the handler inside this call, so the coroutine resumes on its own executor
    // and not in the worker loop or within submit.
    asio::post(work, PostedCompletion{std::move(completion), error, std::move(response)});
  }

  const CurlHttpTransportOptions options_;
  // Filled before the thread starts and only read afterwards, so it needs no lock.
  std::vector<Certificate> extraAuthorities_;
  // Atomic because several senders may prepare at once, and mutable because prepare is const.
  mutable std::atomic<std::uint64_t> nextId_{1};
  MultiHandle multi_;

  std::mutex mutex_;  // guards the three members below, shared with the senders' threads
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;

  std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // worker thread only
  std::thread thread_;
};

CurlHttpTransport::CurlHttpTransport(CurlHttpTransportOptions options)
    : worker_(std::make_shared<Worker>(std::move(options))) {}

// Requests still waiting end with the cancellation error; the destructor returns after the worker
// thread has ended.
CurlHttpTransport::~CurlHttpTransport() { worker_->stop(); }

asio::awaitable<HttpResponse> CurlHttpTransport::send(HttpRequest request) {
  HttpTransferRequest plain;
  plain.request = std::move(request);
  co_return co_await transfer(std::move(plain));
}

asio::awaitable<HttpResponse> CurlHttpTransport::transfer(HttpTransferRequest request) {
  checkRequestIsWellFormed(request.request);
  // Throws before anything is queued, so a request that cannot be set up fails without reaching
  // the worker.
  auto transfer = worker_->prepare(std::move(request));
  Worker& worker = *worker_;
  const std::weak_ptr<Worker> weakWorker = worker_;
  // The initiation captures references only: g++ 12 may destroy temporaries of a co_await
  // expression twice, which is harmless for trivially destructible ones.
  auto initiation = [&transfer, &worker, &weakWorker](auto handler) {
    // Tracked work keeps the executor's context from running out of work and returning while the
    // request is still with the worker.
    transfer->work = asio::prefer(Executor(asio::get_associated_executor(handler)),
                                  asio::execution::outstanding_work.tracked);
    // The type-erased handler forwards the coroutine's cancellation to a slot of its own.
    transfer->completion.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*transfer->completion);
    if (slot.is_connected()) {
      // Holds the id and a weak reference, not the Transfer, which the worker may have destroyed
      // by the time a cancellation comes.
      slot.assign([weak = weakWorker, id = transfer->id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (const auto owner = weak.lock()) owner->cancel(id);
      });
    }
    // Comes last: from here the worker may complete and destroy the Transfer at any moment, so the
    // handler, the work and the cancel slot have to be in place already.
    worker.submit(std::move(transfer));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
      initiation, asio::use_awaitable);
}

}  // namespace orvina::platform
