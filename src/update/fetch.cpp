#include "update/fetch.h"

#include "http/http.h"

namespace update {

runtime::Result<Fetched> fetch(const FetchRequest& r) {
  http::Options o;
  o.timeout = r.timeout;
  o.max_body = r.cap;
  o.ca_file = r.ca_file;
  http::Client client(o);
  http::Request req;
  req.url = r.url;
  req.headers = r.headers;
  auto got = client.send(req);
  if (!got) {
    // This client reports an over-cap body as a failure; the caller wants it told apart.
    if (got.error().rfind("response body exceeds", 0) == 0) return Fetched{200, {}, true};
    return std::move(got).take_error();
  }
  return Fetched{got->status, std::move(got->body), false};
}

}  // namespace update
