"""Sends the success and failure cases of every route through Prism's proxy.

  drive.py --proxy HOST:PORT --agent HOST:PORT --password-file F --platform-log F
           --replies F

Each case is one request to the proxy. A case passes when the proxy answered
with the status the agent gives for it (not a reply of Prism's own), the
reply is what the case expects, and the `sl-violations` header Prism adds
holds no violation. A request without a token, which the document does not
allow, must get a request-side violation and no response-side one.

A body that is not the expected JSON gets the empty reply without
Content-Type on the account, role and ticket routes. Those cases go to the
agent directly: Prism reports any reply without Content-Type as a media type
mismatch when the status also has content in the document (a bodiless
alternative cannot be written there), so through the proxy they could only
pass by ignoring a class of its violations.

Every reply that came through the proxy is written to the --replies file
(name, method, documented path, status, Content-Type, body) for
content_schema.mjs. Exits 1 when any case fails.
"""

import argparse
import http.client
import json
import sys
import time

TOKEN_PATH = "/v1/security/authentication/token"
TICKET_PATH = "/api/rest/aaaa/v1/security/authentication/token"
USERS = "/api/rest/aaaa/v1/security/users"
ROLES = "/api/rest/aaaa/v1/security/roles"
CHECK = "/v1/security/authentication/check"
TEST = "/test"

JSON_TYPE = "application/json;charset=UTF-8"
TEXT_TYPE = "text/plain; charset=utf-8"
NO_TOKEN = "The access token is missing, unknown or expired"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body

    def json(self):
        return json.loads(self.body)


def send(address, method, path, headers=None, body=None):
    host, port = address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        data = response.read()
        return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data)
    finally:
        conn.close()


def violations(reply):
    """Prism's violations of one reply, as (side, text) pairs."""
    value = reply.headers.get("sl-violations")
    if value is None:
        return []
    try:
        found = json.loads(value)
    except ValueError:
        return [("response", "unreadable sl-violations header: " + value[:300])]
    out = []
    for v in found:
        location = v.get("location") or ["?"]
        side = location[0] if location[0] in ("request", "response") else "response"
        out.append((side, f"{'.'.join(map(str, location))}: {v.get('message')}"))
    return out


# ---- expectations on a reply; each returns a complaint or None


def json_reply(content_type, check=None):
    def expect(reply):
        if reply.headers.get("content-type") != content_type:
            return f"Content-Type {reply.headers.get('content-type')!r}, wanted {content_type!r}"
        try:
            doc = reply.json()
        except ValueError:
            return f"body is not JSON: {reply.body[:200]!r}"
        try:
            ok = check is None or check(doc)
        except (KeyError, TypeError, IndexError):
            ok = False
        return None if ok else f"unexpected body: {reply.body[:300]!r}"

    return expect


def empty_reply(reply):
    if reply.body:
        return f"body {reply.body[:200]!r}, wanted none"
    if "content-type" in reply.headers:
        return f"Content-Type {reply.headers['content-type']!r} on an empty reply"
    return None


def error_reply(info):
    return json_reply(JSON_TYPE, lambda d: d == {"error": {"errorCode": "1", "errorInfo": info}})


def codes(doc):
    return {entry["code_number"]: entry for entry in doc["return"] or []}


def documented_path(path):
    for collection in (USERS, ROLES):
        if path.startswith(collection + "/"):
            return collection + "/{id}"
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--platform-log", required=True)
    parser.add_argument("--replies", required=True)
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.read()

    failures = []
    recorded = []
    direct_replies = 0
    started = time.monotonic()

    def case(name, method, path, expect_status, expect, headers=None, body=None,
             outside_document=False, direct=False):
        nonlocal direct_replies
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
            headers = {"Content-Type": "application/json", **(headers or {})}
        try:
            reply = send(args.agent if direct else args.proxy, method, path, headers, body)
        except OSError as e:
            failures.append(f"{name}: {'the agent' if direct else 'the proxy'} did not answer: {e}")
            return None
        if direct:
            direct_replies += 1
        else:
            recorded.append({"name": name, "method": method, "path": documented_path(path),
                             "status": reply.status,
                             "contentType": reply.headers.get("content-type", ""),
                             "body": reply.body.decode("utf-8", "replace")})
        problems = []
        if reply.status != expect_status:
            problems.append(f"status {reply.status}, wanted {expect_status}")
        if "problem+json" in reply.headers.get("content-type", ""):
            problems.append(f"a reply of the proxy itself: {reply.body[:300]!r}")
        elif reply.status == expect_status:
            complaint = expect(reply)
            if complaint:
                problems.append(complaint)
        found = violations(reply)
        if direct and found:
            problems.append("a reply to a direct request carries sl-violations")
        for side, text in found:
            if side == "response" or not outside_document:
                problems.append(f"violation: {text}")
        if outside_document and not any(side == "request" for side, _ in found):
            problems.append("a request outside the document, but the proxy reported no violation")
        for p in problems:
            failures.append(f"{name} ({method} {path}): {p}")
        return reply

    # ---- login
    login = case("login", "POST", TOKEN_PATH, 200,
                 json_reply(JSON_TYPE, lambda d: len(d["X-Subject-Token"]) == 36),
                 body={"userName": "platform", "value": password})
    token = ""
    if login is not None and login.status == 200:
        token = login.json().get("X-Subject-Token", "")
    if not token:
        failures.append("login: no token, the token routes cannot succeed")
    auth = {"AccessToken": token}
    wrong = {"AccessToken": "0" * 36}
    refused = json_reply(TEXT_TYPE, lambda d: d == {})
    case("login, wrong password", "POST", TOKEN_PATH, 200, refused,
         body={"userName": "platform", "value": "not-" + password})
    case("login, body not JSON", "POST", TOKEN_PATH, 200, refused,
         headers={"Content-Type": "text/plain"}, body=b"userName=platform", direct=True)
    case("login, body over 8 KiB", "POST", TOKEN_PATH, 413,
         error_reply("Request body too large"),
         body={"userName": "platform", "value": "x" * 9000})

    # ---- ticket lookup
    case("ticket", "POST", TICKET_PATH, 200,
         json_reply(TEXT_TYPE, lambda d: d["sso"]["result"] == "1"
                    and [a["accid"] for a in d["sso"]["account"]] == ["u1001"]),
         body={"ticket": "ticket-one"})
    case("ticket, unknown", "POST", TICKET_PATH, 200,
         json_reply(TEXT_TYPE, lambda d: d["sso"]["result"] == "1"
                    and not d["sso"].get("account")),
         body={"ticket": "no-such-ticket"})
    case("ticket, body not JSON", "POST", TICKET_PATH, 200, empty_reply,
         headers={"Content-Type": "text/plain"}, body=b"ticket-one", direct=True)

    # ---- accounts
    case("account", "GET", USERS + "/u1001", 200,
         json_reply(TEXT_TYPE, lambda d: d["account"]["name"] == "alice"), headers=auth)
    case("account, unknown", "GET", USERS + "/u9999", 200,
         json_reply(TEXT_TYPE, lambda d: d == {"account": {}}), headers=auth)
    case("account, wrong token", "GET", USERS + "/u1001", 401, error_reply(NO_TOKEN),
         headers=wrong)
    case("account, no token", "GET", USERS + "/u1001", 401, error_reply(NO_TOKEN),
         outside_document=True)
    case("accounts", "GET", USERS, 200,
         json_reply(TEXT_TYPE, lambda d: "u1001" in [a["accid"] for a in d["accounts"]]),
         headers=auth)
    case("accounts, wrong token", "GET", USERS, 401, error_reply(NO_TOKEN), headers=wrong)
    case("create accounts", "POST", USERS, 200,
         json_reply(TEXT_TYPE, lambda d: codes(d)["1300"]["accid"] == [{"id": "u2001"}]
                    and codes(d)["1301"]["accid"] == [{"id": ""}]),
         headers=auth,
         body={"accounts": [{"accid": "u2001", "name": "erin", "email": "erin@example.com"},
                            {"name": "no accid"}]})
    case("create accounts, body not JSON", "POST", USERS, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"accounts", direct=True)
    case("create accounts, wrong token", "POST", USERS, 401, error_reply(NO_TOKEN),
         headers=wrong, body={"accounts": [{"accid": "u2002"}]})
    case("update accounts", "PUT", USERS, 200,
         json_reply(TEXT_TYPE, lambda d: codes(d)["1302"]["accid"] == [{"id": "u2001"}]
                    and codes(d)["1307"]["accid"] == [{"id": "u9999"}]),
         headers=auth,
         body={"accounts": [{"accid": "u2001", "name": "erin", "mobile": "13800000005"},
                            {"accid": "u9999"}]})
    case("update accounts, body not JSON", "PUT", USERS, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"[", direct=True)
    case("delete accounts", "DELETE", USERS, 200,
         json_reply(TEXT_TYPE, lambda d: codes(d)["1302"]["accid"] == [{"id": "u2001"}]
                    and codes(d)["1307"]["accid"] == [{"id": "u9999"}]),
         headers=auth, body={"accounts": [{"accid": "u2001"}, {"accid": "u9999"}]})
    case("delete accounts, empty list", "DELETE", USERS, 200,
         json_reply(TEXT_TYPE, lambda d: d == {"return": None}),
         headers=auth, body={"accounts": []})
    case("delete accounts, body not JSON", "DELETE", USERS, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"u2001", direct=True)

    # ---- roles
    case("create roles", "POST", ROLES, 200,
         json_reply(TEXT_TYPE, lambda d: d["return"] == [
             {"code_number": "1309", "role_id": "ops", "accounts": [{"accid": "u1001"}]}]),
         headers=auth,
         body={"roles": [{"role_id": "ops", "accounts": [{"accid": "u1001"}]}]})
    case("create roles, blank name", "POST", ROLES, 200,
         json_reply(TEXT_TYPE, lambda d: d["return"] == [
             {"code_number": "1310", "role_id": " ", "accounts": [{"accid": ""}]}]),
         headers=auth, body={"roles": [{"role_id": " "}]})
    case("create roles, body not JSON", "POST", ROLES, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"ops", direct=True)
    case("role", "GET", ROLES + "/ops", 200,
         json_reply(TEXT_TYPE, lambda d: d["role"]["role_id"] == "ops"
                    and d["role"]["accounts"] == [{"accid": "u1001"}]),
         headers=auth)
    case("role, unknown", "GET", ROLES + "/nope", 200,
         json_reply(TEXT_TYPE, lambda d: d["role"]["role_id"] == ""), headers=auth)
    case("role, wrong token", "GET", ROLES + "/ops", 401, error_reply(NO_TOKEN), headers=wrong)
    case("roles", "GET", ROLES, 200,
         json_reply(TEXT_TYPE, lambda d: {"admins", "ops"} <= {r["role_id"] for r in d["roles"]}),
         headers=auth)
    case("roles, wrong token", "GET", ROLES, 401, error_reply(NO_TOKEN), headers=wrong)
    case("change members", "PUT", ROLES, 200,
         json_reply(TEXT_TYPE, lambda d: codes(d)["1313"]["roles"]
                    == [{"role_id": "u1002"}, {"role_id": "u1001"}]),
         headers=auth,
         body={"roles": [{"role_id": "ops", "accounts": [
             {"accid": "u1002", "operation type": "0"},
             {"accid": "u1001", "operation type": "1"}]}]})
    case("change members, body not JSON", "PUT", ROLES, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"ops", direct=True)
    case("delete roles", "DELETE", ROLES, 200,
         json_reply(TEXT_TYPE, lambda d: codes(d)["1311"]["roles"] == [{"role_id": "ops"}]
                    and codes(d)["1312"]["roles"] == [{"role_id": "nope"}]),
         headers=auth, body={"roles": [{"role_id": "ops"}, {"role_id": "nope"}]})
    case("delete roles, body not JSON", "DELETE", ROLES, 200, empty_reply,
         headers={**auth, "Content-Type": "text/plain"}, body=b"ops", direct=True)

    # ---- credential post and its stand-in target
    case("check", "GET", CHECK, 200, empty_reply)
    with open(args.platform_log, encoding="utf-8") as f:
        posted = f.read().splitlines()
    if posted != ["/platform/credentials agent4a"]:
        failures.append(f"check: the platform got {posted!r}, wanted one post of agent4a")
    case("check, header fields over 64 KiB", "GET", CHECK, 431,
         error_reply("Request header fields too large"), headers={"X-Filler": "f" * 70000})
    case("test target", "POST", TEST, 200, empty_reply,
         body={"userName": "agent4a", "value": "api-check-value"})
    case("test target, body over 8 KiB", "POST", TEST, 413,
         error_reply("Request body too large"),
         body={"userName": "agent4a", "value": "x" * 9000})

    elapsed = time.monotonic() - started
    with open(args.replies, "w", encoding="utf-8") as f:
        json.dump(recorded, f, ensure_ascii=False)
    routes = {(r["method"], r["path"]) for r in recorded}
    for f in failures:
        print("FAIL " + f)
    print(f"api check: {len(recorded)} replies on {len(routes)} routes through the proxy, "
          f"{direct_replies} straight from the agent, in {elapsed:.1f}s; "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
