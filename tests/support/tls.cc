/*
 * Builds throw-away certificates by running openssl commands through the shell, and sends single
 * HTTPS requests with libcurl. The server files come first, because the client certificates are
 * signed with the CA key that step leaves in the same directory. Each command appends to one log
 * there, whose text becomes the error when a command fails.
 */
#include "support/tls.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/agent.h"

namespace zandrel::test {
namespace {

// Runs `command` in a shell with its output in `dir`/openssl.log.
bool Run(const std::string& dir, const std::string& command, std::string& error) {
  const std::string log = dir + "/openssl.log";
  // The parentheses make the redirection cover a whole chain of commands joined by &&. As the
  // shell has already changed directory when it opens the log, `dir` must be an absolute path, and
  // it must not contain a single quote.
  const std::string line = "cd '" + dir + "' && (" + command + ") >>'" + log + "' 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  error = command + " failed: " + ReadFile(log);
  return false;
}

// Runs each of `commands` in turn; false at the first that fails.
template <std::size_t N>
bool RunAll(const std::string& dir, const char* const (&commands)[N], std::string& error) {
  for (const char* command : commands) {
    if (!Run(dir, command, error)) return false;
  }
  return true;
}

// libcurl may call this several times for one body, so it appends. Returning less than it was
// given would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

bool MakeTestPki(const std::string& dir, TestPki& pki, std::string& error) {
  // The order matters, as later steps read files of earlier ones. The alternative names are passed
  // in a file at signing time, and server.pem puts the server's certificate before the CA's, the
  // order in which a TLS server has to send them. The last key belongs to a self-signed
  // certificate with the same common name, so it does not match server.pem.
  const char* steps[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=zandrel test CA'",
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1'",
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext",
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.crt -days 2 -extfile server.ext",
      "cat server.crt ca.pem > server.pem",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
      "-subj '/CN=127.0.0.1'",
      "chmod 600 ca.key server.key other.key",
  };
  // `pki` is filled only after each step has succeeded; on failure it keeps its old value.
  if (!RunAll(dir, steps, error)) return false;
  pki = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/other.key"};
  return true;
}

bool MakeClientPki(const std::string& dir, ClientPki& pki, std::string& error) {
  // The comma and quotes in the first subject need escaping when it is printed, and RFC 2253 also
  // reverses the order, so O then CN here reads CN then O in kClientSubject. The stranger's CA
  // bears the same name as the test CA, so only its key and signature tell them apart. The expired
  // certificate is valid for one day, from 2020-01-01 to 2020-01-02, and needs the small config,
  // empty index and serial file that `openssl ca` works from.
  const char* steps[] = {
      "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
      "-subj '/O=Example, Inc./CN=platform \"4a\"'",
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out client.pem -days 2",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger-ca.key -out stranger-ca.pem "
      "-days 2 -subj '/CN=zandrel test CA'",
      "openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr "
      "-subj '/CN=platform'",
      "openssl x509 -req -in stranger.csr -CA stranger-ca.pem -CAkey stranger-ca.key "
      "-CAcreateserial -out stranger.pem -days 2",
      // `openssl ca` is the tool's way to set a validity in the past.
      "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nserial=expired.srl\\n"
      "new_certs_dir=.\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n"
      "[p]\\ncommonName=supplied\\n' > expired.cnf && : > index.txt && echo 1000 > expired.srl",
      "openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr "
      "-subj '/CN=platform'",
      "openssl ca -batch -notext -config expired.cnf -cert ca.pem -keyfile ca.key "
      "-in expired.csr -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z",
      "chmod 600 client.key stranger-ca.key stranger.key expired.key",
  };
  if (!RunAll(dir, steps, error)) return false;
  pki = {dir + "/client.pem",  dir + "/client.key",  dir + "/stranger.pem",   dir + "/stranger.key",
         dir + "/expired.pem", dir + "/expired.key", dir + "/stranger-ca.pem"};
  return true;
}

HttpsReply HttpsRequest(const std::string& method, const std::string& url,
                        const std::string& ca_file, const std::string& body,
                        const std::vector<std::string>& headers, const std::string& client_cert,
                        const std::string& client_key) {
  static std::once_flag once;
  // Global setup must happen once, before the first handle, even if several threads send requests.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpsReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host in the URL.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  if (!client_cert.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_SSLCERT, client_cert.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_SSLKEY, client_key.c_str());
  }
  // A POST or PUT gets a body even when it is empty, so that it states a length of 0. The custom
  // method set above keeps the method name, which this option would otherwise turn into POST.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl does not copy the list, so it is freed only after the request is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  if (list != nullptr) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(curl.get());
  // An HTTP status such as 404 still counts as CURLE_OK. On a failed exchange the status stays 0,
  // though part of a body may already have been collected.
  if (code != CURLE_OK) {
    reply.error = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace zandrel::test
