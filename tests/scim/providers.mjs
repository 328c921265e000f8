// Replays what the two identity providers most operators connect send to a
// SCIM service provider, as their public guides document it, against a live
// agent: one table of cases, run in order, each the request of one guide
// section (bodies as documented; ids, names and addresses adapted to this
// run) and checks of what that provider relies on: the status, the
// ListResponse shape, the values read back after a write, and for the
// deactivations the `status` column that the product itself reads.
//
//   node tests/scim/providers.mjs <base URL of /scim/v2> <token file> <database socket>
//
// Sources:
//   Entra:  Microsoft Entra ID, "Tutorial: Develop and plan provisioning for
//           a SCIM endpoint in Microsoft Entra ID"
//   Known:  Microsoft Entra ID, "Known issues and resolutions with SCIM 2.0
//           protocol compliance of the Microsoft Entra user provisioning
//           service", section "Flags to alter the SCIM behavior"
//   Okta:   Okta, "SCIM 2.0 Protocol Reference" (Okta and SCIM Version 2.0)
//   RFC:    RFC 7644, SCIM 2.0 protocol
//
// A case marked `unsupported` is a documented request the service refuses
// by design; the case asserts the refusal and that nothing changed.
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";

const [base, tokenFile, dbSocket] = process.argv.slice(2);
if (!base || !tokenFile || !dbSocket) {
  console.error("usage: node tests/scim/providers.mjs <base URL of /scim/v2> <token file> <database socket>");
  process.exit(2);
}
const token = readFileSync(tokenFile, "utf8").trim();

const USER = "urn:ietf:params:scim:schemas:core:2.0:User";
const GROUP = "urn:ietf:params:scim:schemas:core:2.0:Group";
const ENTERPRISE = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
const PATCH_OP = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
const LIST = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
const ERROR = "urn:ietf:params:scim:api:messages:2.0:Error";

// The accounts and roles of this run. The Entra and Okta values are those of
// their guides; the other member is an account of db/sample.sql.
const ENTRA_USER = "Test_User_00aa00aa-bb11-cc22-dd33-44ee44ee44ee";
const ENTRA_EMAIL = "Test_User_11bb11bb-cc22-dd33-ee44-55ff55ff55ff@testuser.com";
const ENTRA_EXTERNAL = "0a21f0f2-8d2a-4f8e-bf98-7363c4aed4ef";
const JYOUNG = "jyoung@testuser.com";
const ENTRA_GROUP = "Entra displayName";
const ENTRA_GROUP_EXTERNAL = "8aa1a0c0-c4c3-4bc0-b4a5-2ef676900159";
const OKTA_USER = "test.user@okta.local";
const OKTA_EXTERNAL = "00ujl29u0le5T6Aj10h7";
const OKTA_GROUP = "Test SCIMv2";
const OTHER_MEMBER = "u1001";
const NO_ACCOUNT = "no-such-account-4711";

// A query as Entra sends it (blanks as `+`) and as Okta documents it (`%20`).
const entraQuery = (params) => new URLSearchParams(params).toString();
const okta = (text) => encodeURIComponent(text);
const at = (id) => encodeURIComponent(id);

async function call(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      Accept: "application/scim+json",
      "Content-Type": "application/scim+json",
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = undefined;
  }
  return {
    status: res.status,
    text,
    json,
    type: res.headers.get("content-type"),
    location: res.headers.get("location"),
    etag: res.headers.get("etag"),
  };
}

// A query on the agent's database as root through the server's socket, its
// rows as lines: what the product itself reads, which no SCIM reply shows.
// The values put in queries are this file's constants.
function sql(query) {
  const args = ["--no-defaults", "--protocol=socket", `--socket=${dbSocket}`, "-uroot", "-N", "-B", "zandrel"];
  const out = execFileSync("mariadb", [...args, "-e", query], { encoding: "utf8" });
  return out.split("\n").filter((line) => line !== "");
}
// One column of an account's rows, distinct and sorted, NULL as "NULL".
const column = (name, accountId) =>
  sql(`SELECT DISTINCT IFNULL(\`${name}\`, 'NULL') FROM \`user\` WHERE account_id = '${accountId}' ORDER BY 1`);
const externalIdRows = (type, id) =>
  Number(sql(`SELECT COUNT(*) FROM zandrel_external_id WHERE resource_type = '${type}' AND resource_id = '${id}'`)[0]);

// Collects what a case finds wrong.
class Checks {
  problems = [];
  eq(what, got, want) {
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      this.problems.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
    }
  }
  ok(what, cond) {
    if (!cond) this.problems.push(what);
  }
}

// The attributes a provider reads back from a user, absent as null.
function userView(u) {
  const work = (u?.emails ?? []).find((e) => e.type === "work") ?? u?.emails?.[0];
  return {
    id: u?.id ?? null,
    userName: u?.userName ?? null,
    externalId: u?.externalId ?? null,
    active: u?.active ?? null,
    displayName: u?.displayName ?? null,
    familyName: u?.name?.familyName ?? null,
    email: work?.value ?? null,
    workPhone: u?.phoneNumbers?.find((p) => p.type === "work")?.value ?? null,
    mobile: u?.phoneNumbers?.find((p) => p.type === "mobile")?.value ?? null,
    employeeNumber: u?.[ENTERPRISE]?.employeeNumber ?? null,
    password: u?.password ?? null,
  };
}
function user(t, u, want) {
  const view = userView(u);
  t.ok("a User resource", Array.isArray(u?.schemas) && u.schemas.includes(USER));
  for (const [key, value] of Object.entries(want)) t.eq(key, view[key], value);
}
const memberIds = (g) => (g?.members ?? []).map((m) => m.value).sort();

// A ListResponse as RFC 7644 3.4.2 gives it and Okta requires it (numbers,
// not texts), with the ids of the resources that `want` names.
function list(t, json, wantIds) {
  t.eq("schemas", json?.schemas, [LIST]);
  for (const key of ["totalResults", "startIndex", "itemsPerPage"]) {
    t.ok(`${key} is an integer`, Number.isInteger(json?.[key]));
  }
  t.ok("Resources is an array", Array.isArray(json?.Resources));
  const resources = json?.Resources ?? [];
  t.eq("itemsPerPage", json?.itemsPerPage, resources.length);
  t.ok("totalResults covers the page", json?.totalResults >= resources.length);
  if (wantIds !== undefined) {
    t.eq("ids", resources.map((r) => r.id).sort(), [...wantIds].sort());
    t.eq("totalResults", json?.totalResults, wantIds.length);
  }
  return resources;
}

// What every reply must be, whatever the case: SCIM's media type on a body
// (Entra's requirement), the error body on an error, and on a creation the
// resource's address in Location (RFC 7644 3.3) and its version in ETag.
function common(t, r) {
  if (r.text) {
    t.ok(`content type application/scim+json, got ${r.type}`, /^application\/scim\+json\b/.test(r.type ?? ""));
    t.ok("a JSON body", r.json !== undefined);
  }
  if (r.status >= 400 && r.json) {
    t.eq("error schemas", r.json.schemas, [ERROR]);
    t.eq("error status", String(r.json.status), String(r.status));
  }
  if (r.status === 201) {
    t.ok("Location on 201", !!r.location);
    t.eq("Location is meta.location", r.location, r.json?.meta?.location);
    t.ok("ETag on 201", !!r.etag);
    t.eq("ETag is meta.version", r.etag, r.json?.meta?.version);
  }
}

// The ids the service gave, which later cases use as the providers do (the
// guides' own values until a creation answers).
const saved = {};
const oktaUser = () => saved.oktaId ?? OKTA_USER;
const entraUserPath = () => `/Users/${at(saved.entraId ?? ENTRA_USER)}`;
const entraGroupPath = () => `/Groups/${at(saved.entraGroupId ?? ENTRA_GROUP)}`;
const oktaUserPath = () => `/Users/${at(oktaUser())}`;
const oktaGroupPath = () => `/Groups/${at(saved.oktaGroupId ?? OKTA_GROUP)}`;
const found = (ids) => (t, r) => list(t, r.json, ids);
const statusIs = (accountId, text) => (t) => t.eq("status column", column("status", accountId), [text]);

// Okta's user bodies: the creation, and the whole user a PUT sends back.
const oktaCreate = {
  schemas: [USER],
  userName: OKTA_USER,
  name: { givenName: "Test", familyName: "User" },
  emails: [{ primary: true, value: OKTA_USER, type: "work" }],
  displayName: "Test User",
  locale: "en-US",
  externalId: OKTA_EXTERNAL,
  groups: [],
  password: "1mz050nq",
  active: true,
};
const oktaPut = (middleName, active) => () => ({
  schemas: [USER],
  id: oktaUser(),
  userName: OKTA_USER,
  name: { givenName: "Another", middleName, familyName: "User" },
  emails: [{ primary: true, value: OKTA_USER, type: "work", display: OKTA_USER }],
  active,
  groups: [],
  meta: { resourceType: "User" },
});

const cases = [
  // ---- Microsoft Entra ID: users
  {
    name: "Test Connection: query by a matching value nobody has",
    source: "Entra > Integrate your SCIM endpoint > Getting started (Test Connection)",
    method: "GET",
    path: `/Users?${entraQuery({ filter: `userName eq "${randomUUID()}"` })}`,
    status: 200,
    check: found([]),
  },
  {
    // The guide's example leaves the value unquoted (externalId eq jyoung),
    // which RFC 7644 3.4.2.2 does not allow; quoted here as in its other
    // queries.
    name: "query the service for a matching user by externalId: none yet",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 1",
    method: "GET",
    path: `/Users?${entraQuery({ filter: 'externalId eq "jyoung"' })}`,
    status: 200,
    check: found([]),
  },
  {
    // As documented but for the enterprise schema URN, which the guide
    // misspells ("...enterprise:2.0User").
    name: "provision a user, with null attributes",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 2",
    method: "POST",
    path: "/Users",
    body: {
      schemas: [USER, ENTERPRISE],
      externalId: "jyoung",
      userName: JYOUNG,
      active: true,
      addresses: null,
      displayName: "Joy Young",
      emails: [{ type: "work", value: "jyoung@Contoso.com", primary: true }],
      meta: { resourceType: "User" },
      name: { familyName: "Young", givenName: "Joy" },
      phoneNumbers: null,
      preferredLanguage: null,
      title: null,
      department: null,
      manager: null,
    },
    status: 201,
    check: (t, r) =>
      user(t, r.json, {
        id: JYOUNG, userName: JYOUNG, externalId: "jyoung", active: true, displayName: "Joy Young",
        familyName: "Young", email: "jyoung@Contoso.com",
      }),
  },
  {
    name: "query by externalId finds the user",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 1",
    method: "GET",
    path: `/Users?${entraQuery({ filter: 'externalId eq "jyoung"' })}`,
    status: 200,
    check: (t, r) => {
      const [u] = list(t, r.json, [JYOUNG]);
      user(t, u, { externalId: "jyoung", active: true });
    },
  },
  {
    name: "Create User",
    source: "Entra > SCIM protocol requests and responses > User Operations > Create User",
    method: "POST",
    path: "/Users",
    body: {
      schemas: [USER, ENTERPRISE],
      externalId: ENTRA_EXTERNAL,
      userName: ENTRA_USER,
      active: true,
      emails: [{ primary: true, type: "work", value: ENTRA_EMAIL }],
      meta: { resourceType: "User" },
      name: { formatted: "givenName familyName", familyName: "familyName", givenName: "givenName" },
      roles: [],
    },
    status: 201,
    check: (t, r) => {
      user(t, r.json, {
        userName: ENTRA_USER, externalId: ENTRA_EXTERNAL, active: true, familyName: "familyName", email: ENTRA_EMAIL,
      });
      saved.entraId = r.json?.id;
    },
    db: statusIs(ENTRA_USER, "active"),
  },
  {
    name: "Get User",
    source: "Entra > User Operations > Get User",
    method: "GET",
    path: entraUserPath,
    status: 200,
    check: (t, r) =>
      user(t, r.json, { id: ENTRA_USER, externalId: ENTRA_EXTERNAL, active: true, email: ENTRA_EMAIL }),
  },
  {
    name: "Get User: not found",
    source: "Entra > User Operations > Get User (User not found)",
    method: "GET",
    path: "/Users/5171a35d82074e068ce2",
    status: 404,
  },
  {
    name: "Get User by query: userName",
    source: "Entra > User Operations > Get User by query",
    method: "GET",
    path: `/Users?${entraQuery({ filter: `userName eq "${ENTRA_USER}"` })}`,
    status: 200,
    check: (t, r) => {
      const [u] = list(t, r.json, [ENTRA_USER]);
      t.eq("startIndex", r.json?.startIndex, 1);
      user(t, u, { externalId: ENTRA_EXTERNAL, active: true, email: ENTRA_EMAIL });
    },
  },
  {
    name: "Get User by query: the work e-mail address",
    source: 'Entra > Understand the Microsoft Entra SCIM implementation > /Users (emails[type eq "work"].value eq)',
    method: "GET",
    path: `/Users?${entraQuery({ filter: `emails[type eq "work"].value eq "${ENTRA_EMAIL}"` })}`,
    status: 200,
    check: found([ENTRA_USER]),
  },
  {
    name: "Get User by query: zero results",
    source: "Entra > User Operations > Get User by query - Zero results",
    method: "GET",
    path: `/Users?${entraQuery({ filter: 'userName eq "non-existent user"' })}`,
    status: 200,
    check: found([]),
  },
  {
    name: "Update User [Multi-valued properties]",
    source: "Entra > User Operations > Update User [Multi-valued properties]",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        { op: "Replace", path: 'emails[type eq "work"].value', value: "updatedEmail@microsoft.com" },
        { op: "Replace", path: "name.familyName", value: "updatedFamilyName" },
      ],
    },
    status: 200,
    check: (t, r) => user(t, r.json, { email: "updatedEmail@microsoft.com", familyName: "updatedFamilyName" }),
    readBack: (t, u) =>
      user(t, u, {
        userName: ENTRA_USER, externalId: ENTRA_EXTERNAL, active: true, email: "updatedEmail@microsoft.com",
        familyName: "updatedFamilyName",
      }),
  },
  {
    name: "Update User [Multi-valued properties] for a user without a work address",
    source: "Entra > User Operations > Update User [Multi-valued properties] (the value does not exist yet)",
    method: "PATCH",
    path: "/Users/u1003",
    body: {
      schemas: [PATCH_OP],
      Operations: [{ op: "Replace", path: 'emails[type eq "work"].value', value: "u1003@testuser.com" }],
    },
    status: 200,
    readBack: (t, u) => user(t, u, { userName: "u1003", email: "u1003@testuser.com", active: true }),
  },
  {
    name: "Update User [Single-valued properties]: a new userName",
    source: "Entra > User Operations > Update User [Single-valued properties]",
    unsupported: "userName is the account id, which the product cannot rename",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [{ op: "Replace", path: "userName", value: "5b50642d-79fc-4410-9e90-4c077cdd1a59@testuser.com" }],
    },
    status: 400,
    check: (t, r) => t.eq("scimType", r.json?.scimType, "mutability"),
    readBack: (t, u) => user(t, u, { userName: ENTRA_USER, email: "updatedEmail@microsoft.com" }),
  },
  {
    name: "replace multiple attributes, one operation each (default requests)",
    source: "Known > Requests to replace multiple attributes > Without feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        { op: "Replace", path: "displayName", value: "Pvlo" },
        { op: "Replace", path: 'emails[type eq "work"].value', value: "TestBcwqnm@test.microsoft.com" },
        { op: "Replace", path: "name.givenName", value: "Gtfd" },
        { op: "Replace", path: "name.familyName", value: "Pkqf" },
        { op: "Replace", path: "externalId", value: "Eqpj" },
        { op: "Replace", path: `${ENTERPRISE}:employeeNumber`, value: "Eqpj" },
      ],
    },
    status: 200,
    readBack: (t, u) =>
      user(t, u, {
        displayName: "Pvlo", email: "TestBcwqnm@test.microsoft.com", familyName: "Pkqf", externalId: "Eqpj",
        employeeNumber: "Eqpj", active: true,
      }),
  },
  {
    name: "the changed externalId is the one a query finds",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 1",
    method: "GET",
    path: `/Users?${entraQuery({ filter: 'externalId eq "Eqpj"' })}`,
    status: 200,
    check: found([ENTRA_USER]),
  },
  {
    name: "replace multiple attributes, path-less with dotted keys (compliant requests)",
    source: "Known > Requests to replace multiple attributes > With feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        { op: "replace", path: 'emails[type eq "work"].value', value: "TestMhvaes@test.microsoft.com" },
        {
          op: "replace",
          value: {
            displayName: "Bjfe",
            "name.givenName": "Kkom",
            "name.familyName": "Unua",
            [`${ENTERPRISE}:employeeNumber`]: "Aklq",
          },
        },
      ],
    },
    status: 200,
    readBack: (t, u) =>
      user(t, u, {
        displayName: "Bjfe", email: "TestMhvaes@test.microsoft.com", familyName: "Unua", employeeNumber: "Aklq",
        externalId: "Eqpj", active: true,
      }),
  },
  {
    name: "add a single-value attribute without a column (default requests)",
    source: "Known > Requests made to add a single-value string attribute > Without feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "Add", path: "nickName", value: "Babs" }] },
    status: 200,
    readBack: (t, u) => user(t, u, { displayName: "Bjfe", familyName: "Unua", active: true }),
  },
  {
    name: "add a single-value attribute without a column (compliant requests)",
    source: "Known > Requests made to add a single-value string attribute > With feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "add", path: "nickName", value: "Babs" }] },
    status: 200,
    readBack: (t, u) => user(t, u, { displayName: "Bjfe", familyName: "Unua", active: true }),
  },
  {
    // Entra sends each mapped attribute that gained a value as its own
    // operation; these are the paths of the guide's example mapping, the
    // phone numbers stored, the others without a column.
    name: "the example attribute mappings, those without a column among them",
    source: "Entra > Design your user and group schema (example user attributes), as Update User operations",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        { op: "Add", path: 'phoneNumbers[type eq "mobile"].value', value: "+1 555 0100" },
        { op: "Add", path: 'phoneNumbers[type eq "work"].value', value: "+1 555 0101" },
        { op: "Add", path: 'phoneNumbers[type eq "fax"].value', value: "+1 555 0102" },
        { op: "Add", path: "title", value: "Engineer" },
        { op: "Add", path: `${ENTERPRISE}:department`, value: "Sales" },
        { op: "Add", path: 'addresses[type eq "work"].postalCode', value: "98052" },
        { op: "Add", path: 'addresses[type eq "work"].streetAddress', value: "1 Main St" },
        { op: "Add", path: 'addresses[type eq "other"].formatted', value: "Building 1" },
      ],
    },
    status: 200,
    readBack: (t, u) =>
      user(t, u, {
        mobile: "+1 555 0100", workPhone: "+1 555 0101", displayName: "Bjfe", email: "TestMhvaes@test.microsoft.com",
      }),
  },
  {
    name: "update the manager reference (no column: accepted, not stored)",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 5",
    method: "PATCH",
    path: entraUserPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        {
          op: "Add",
          path: "manager",
          value: [{ $ref: `${base}/Users/${at(JYOUNG)}`, value: JYOUNG }],
        },
      ],
    },
    status: 200,
    readBack: (t, u) => user(t, u, { displayName: "Bjfe", email: "TestMhvaes@test.microsoft.com", active: true }),
  },
  {
    name: "Disable User",
    source: "Entra > User Operations > Disable User",
    method: "PATCH",
    path: entraUserPath,
    body: { Operations: [{ op: "Replace", path: "active", value: false }], schemas: [PATCH_OP] },
    status: 200,
    check: (t, r) => user(t, r.json, { userName: ENTRA_USER, active: false }),
    readBack: (t, u) => user(t, u, { active: false, displayName: "Bjfe", email: "TestMhvaes@test.microsoft.com" }),
    db: statusIs(ENTRA_USER, "inactive"),
  },
  {
    name: "a disabled user is still returned by a userName query",
    source: "Entra > Understand the Microsoft Entra SCIM implementation (soft-deleting a user: returned whether or not active)",
    method: "GET",
    path: `/Users?${entraQuery({ filter: `userName eq "${ENTRA_USER}"` })}`,
    status: 200,
    check: (t, r) => {
      const [u] = list(t, r.json, [ENTRA_USER]);
      user(t, u, { active: false, externalId: "Eqpj" });
    },
  },
  {
    name: "a disabled user is found by active eq false",
    source: "RFC 7644 3.4.2.2 (filter on a boolean attribute)",
    method: "GET",
    path: `/Users?${entraQuery({ filter: "active eq false" })}`,
    status: 200,
    check: found([ENTRA_USER]),
  },
  {
    // The guide shows the text form for disabling ("False"); this enables
    // with the same form, "True", so that the "False" case below starts from
    // an active user.
    name: 'enable with the text "True" (default requests)',
    source: 'Known > Requests made to disable users > Without feature flag (the same request with "True")',
    method: "PATCH",
    path: entraUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "Replace", path: "active", value: "True" }] },
    status: 200,
    readBack: (t, u) => user(t, u, { active: true }),
    db: statusIs(ENTRA_USER, "active"),
  },
  {
    name: 'disable with the text "False" (default requests)',
    source: "Known > Requests made to disable users > Without feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "Replace", path: "active", value: "False" }] },
    status: 200,
    readBack: (t, u) => user(t, u, { active: false, displayName: "Bjfe" }),
    db: statusIs(ENTRA_USER, "inactive"),
  },
  {
    name: "disable again with false (compliant requests)",
    source: "Known > Requests made to disable users > With feature flag",
    method: "PATCH",
    path: entraUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "replace", path: "active", value: false }] },
    status: 200,
    readBack: (t, u) => user(t, u, { active: false }),
  },

  // ---- Microsoft Entra ID: groups
  {
    name: "Test Connection: a group nobody has",
    source: "Entra > Understand the Microsoft Entra SCIM implementation (fetch a random user and group)",
    method: "GET",
    path: `/Groups?${entraQuery({ excludedAttributes: "members", filter: `displayName eq "${randomUUID()}"` })}`,
    status: 200,
    check: found([]),
  },
  {
    name: "Create Group",
    source: "Entra > Group Operations > Create Group",
    method: "POST",
    path: "/Groups",
    body: {
      schemas: [GROUP, "http://schemas.microsoft.com/2006/11/ResourceManagement/ADSCIM/2.0/Group"],
      externalId: ENTRA_GROUP_EXTERNAL,
      displayName: ENTRA_GROUP,
      meta: { resourceType: "Group" },
    },
    status: 201,
    check: (t, r) => {
      t.eq("displayName", r.json?.displayName, ENTRA_GROUP);
      t.eq("externalId", r.json?.externalId, ENTRA_GROUP_EXTERNAL);
      t.eq("members", memberIds(r.json), []);
      saved.entraGroupId = r.json?.id;
    },
  },
  {
    name: "Get Group without members",
    source: "Entra > Group Operations > Get Group",
    method: "GET",
    path: () => `/Groups/${at(saved.entraGroupId ?? ENTRA_GROUP)}?excludedAttributes=members`,
    status: 200,
    check: (t, r) => {
      t.eq("displayName", r.json?.displayName, ENTRA_GROUP);
      t.eq("externalId", r.json?.externalId, ENTRA_GROUP_EXTERNAL);
      t.ok("no members", !("members" in (r.json ?? {})));
    },
  },
  {
    name: "Get Group by displayName",
    source: "Entra > Group Operations > Get Group by displayName",
    method: "GET",
    path: `/Groups?${entraQuery({ excludedAttributes: "members", filter: `displayName eq "${ENTRA_GROUP}"` })}`,
    status: 200,
    check: (t, r) => {
      const [g] = list(t, r.json, [ENTRA_GROUP]);
      t.eq("externalId", g?.externalId, ENTRA_GROUP_EXTERNAL);
      t.ok("no members", g !== undefined && !("members" in g));
    },
  },
  {
    name: "Get Group by externalId",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 1 (matching attribute externalId)",
    method: "GET",
    path: `/Groups?${entraQuery({ excludedAttributes: "members", filter: `externalId eq "${ENTRA_GROUP_EXTERNAL}"` })}`,
    status: 200,
    check: found([ENTRA_GROUP]),
  },
  {
    name: "Update Group [Add Members]",
    source: "Entra > Group Operations > Update Group [Add Members]",
    method: "PATCH",
    path: entraGroupPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [{ op: "Add", path: "members", value: [{ $ref: null, value: ENTRA_USER }] }],
    },
    status: 204,
    readBack: (t, g) => t.eq("members", memberIds(g), [ENTRA_USER]),
  },
  {
    name: "Update Group [Non-member attributes]: a new displayName",
    source: "Entra > Group Operations > Update Group [Non-member attributes]",
    unsupported: "a group's id is its role name, which the product cannot rename",
    method: "PATCH",
    path: entraGroupPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [{ op: "Replace", path: "displayName", value: "1879db59-3bdf-4490-ad68-ab880a269474updatedDisplayName" }],
    },
    status: 400,
    check: (t, r) => t.eq("scimType", r.json?.scimType, "mutability"),
    readBack: (t, g) => {
      t.eq("displayName", g?.displayName, ENTRA_GROUP);
      t.eq("members", memberIds(g), [ENTRA_USER]);
    },
  },
  {
    name: "Update Group [Remove Members] with a value list (default requests)",
    source: "Entra > Group Operations > Update Group [Remove Members]; Known > Requests made to remove a group member",
    method: "PATCH",
    path: entraGroupPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [{ op: "Remove", path: "members", value: [{ $ref: null, value: ENTRA_USER }] }],
    },
    status: 204,
    readBack: (t, g) => t.eq("members", memberIds(g), []),
  },
  {
    name: "Update Group [Add Members] again, two members",
    source: "Entra > Group Operations > Update Group [Add Members]",
    method: "PATCH",
    path: entraGroupPath,
    body: {
      schemas: [PATCH_OP],
      Operations: [
        { op: "Add", path: "members", value: [{ $ref: null, value: ENTRA_USER }, { $ref: null, value: JYOUNG }] },
      ],
    },
    status: 204,
    readBack: (t, g) => t.eq("members", memberIds(g), [JYOUNG, ENTRA_USER].sort()),
  },
  {
    name: "remove a member by a value filter (compliant requests)",
    source: "Known > Requests made to remove a group member > With feature flag",
    method: "PATCH",
    path: entraGroupPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "remove", path: `members[value eq "${ENTRA_USER}"]` }] },
    status: 204,
    readBack: (t, g) => t.eq("members", memberIds(g), [JYOUNG]),
  },
  {
    name: "Delete Group",
    source: "Entra > Group Operations > Delete Group",
    method: "DELETE",
    path: entraGroupPath,
    status: 204,
    gone: true,
    db: (t) => t.eq("externalId rows of the group", externalIdRows("Group", ENTRA_GROUP), 0),
  },
  {
    name: "Delete User",
    source: "Entra > User Operations > Delete User; Handling provisioning and deprovisioning of users > Example 6",
    method: "DELETE",
    path: entraUserPath,
    status: 204,
    gone: true,
    db: (t) => {
      t.eq("rows of the account", column("account_id", ENTRA_USER), []);
      t.eq("externalId rows of the user", externalIdRows("User", ENTRA_USER), 0);
    },
  },
  {
    name: "a deleted user's externalId finds nobody",
    source: "Entra > Handling provisioning and deprovisioning of users > Example 1",
    method: "GET",
    path: `/Users?${entraQuery({ filter: 'externalId eq "Eqpj"' })}`,
    status: 200,
    check: found([]),
  },

  // ---- Okta: users
  {
    name: "Test API credentials: the first page of two",
    source: "Okta > Retrieve Users (startIndex and count)",
    method: "GET",
    path: "/Users?startIndex=1&count=2",
    status: 200,
    check: (t, r) => {
      const resources = list(t, r.json);
      t.eq("itemsPerPage", r.json?.itemsPerPage, 2);
      t.eq("startIndex", r.json?.startIndex, 1);
      t.ok("more results than the page", r.json?.totalResults > resources.length);
    },
  },
  {
    name: "Determine if the User already exists: no",
    source: "Okta > Create Users > Determine if the User already exists",
    method: "GET",
    path: `/Users?filter=${okta(`userName eq "${OKTA_USER}"`)}&startIndex=1&count=100`,
    status: 200,
    check: (t, r) => {
      list(t, r.json, []);
      t.eq("startIndex", r.json?.startIndex, 1);
    },
  },
  {
    name: "Create the User",
    source: "Okta > Create Users > Create the User",
    method: "POST",
    path: "/Users",
    body: oktaCreate,
    status: 201,
    check: (t, r) => {
      user(t, r.json, {
        userName: OKTA_USER, externalId: OKTA_EXTERNAL, active: true, displayName: "Test User", familyName: "User",
        email: OKTA_USER, password: null,
      });
      saved.oktaId = r.json?.id;
    },
    db: (t) => {
      t.eq("status column", column("status", OKTA_USER), ["active"]);
      t.ok("a password hash", /^\$6\$/.test(column("password_sha512", OKTA_USER)[0] ?? ""));
      t.eq("no password in clear", column("password", OKTA_USER), ["NULL"]);
    },
  },
  {
    name: "Create the User again: it already exists",
    source: "Okta > Create Users > Create the User (409 Conflict)",
    method: "POST",
    path: "/Users",
    body: oktaCreate,
    status: 409,
    check: (t, r) => t.eq("scimType", r.json?.scimType, "uniqueness"),
  },
  {
    name: "Determine if the User already exists: yes",
    source: "Okta > Create Users > Determine if the User already exists",
    method: "GET",
    path: `/Users?filter=${okta(`userName eq "${OKTA_USER}"`)}&startIndex=1&count=100`,
    status: 200,
    check: (t, r) => {
      const [u] = list(t, r.json, [OKTA_USER]);
      user(t, u, { externalId: OKTA_EXTERNAL, active: true });
    },
  },
  {
    name: "Retrieve Users: pages of 100 and of 2 agree",
    source: "Okta > Retrieve Users (the same ordering whatever count and startIndex)",
    method: "GET",
    path: "/Users?startIndex=1&count=100",
    status: 200,
    check: async (t, r) => {
      const all = list(t, r.json).map((u) => u.id);
      t.eq("totalResults", r.json?.totalResults, all.length);
      t.ok("the new user is listed", all.includes(OKTA_USER));
      const walked = [];
      for (let start = 1; start <= all.length + 2; start += 2) {
        const page = await call("GET", `/Users?startIndex=${start}&count=2`);
        t.eq(`page at ${start}: status`, page.status, 200);
        t.eq(`page at ${start}: startIndex`, page.json?.startIndex, start);
        t.eq(`page at ${start}: totalResults`, page.json?.totalResults, all.length);
        walked.push(...(page.json?.Resources ?? []).map((u) => u.id));
      }
      t.eq("ids walked two by two", walked, all);
    },
  },
  {
    name: "Retrieve a specific User",
    source: "Okta > Retrieve a specific User",
    method: "GET",
    path: oktaUserPath,
    status: 200,
    check: (t, r) => user(t, r.json, { userName: OKTA_USER, externalId: OKTA_EXTERNAL, active: true, password: null }),
  },
  {
    // The guide's PUT sends back the user as its GET showed it, without
    // externalId, which RFC 7644 3.5.1 lets the service clear: not checked
    // after it.
    name: "Update the User (PUT, with readonly and unmapped attributes)",
    source: "Okta > Update a specific User (PUT) > Update the User",
    method: "PUT",
    path: oktaUserPath,
    body: oktaPut("Excited", true),
    status: 200,
    check: (t, r) => user(t, r.json, { userName: OKTA_USER, active: true, familyName: "User", email: OKTA_USER }),
    readBack: (t, u) => user(t, u, { userName: OKTA_USER, active: true, familyName: "User", email: OKTA_USER }),
  },
  {
    name: "deactivate by PATCH, path-less",
    source: "Okta > Update a specific User (PATCH)",
    method: "PATCH",
    path: oktaUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "replace", value: { active: false } }] },
    status: [200, 204],
    readBack: (t, u) => user(t, u, { active: false, email: OKTA_USER, familyName: "User" }),
    db: statusIs(OKTA_USER, "inactive"),
  },
  {
    name: "activate by PATCH, path-less",
    source: "Okta > Update a specific User (PATCH) (activating a user)",
    method: "PATCH",
    path: oktaUserPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "replace", value: { active: true } }] },
    status: [200, 204],
    readBack: (t, u) => user(t, u, { active: true }),
    db: statusIs(OKTA_USER, "active"),
  },
  {
    name: "deactivate by PUT of the whole user",
    source: "Okta > Delete Users (custom app integrations send active false through PUT)",
    method: "PUT",
    path: oktaUserPath,
    body: oktaPut("", false),
    status: 200,
    check: (t, r) => user(t, r.json, { active: false }),
    readBack: (t, u) => user(t, u, { active: false, familyName: "User", email: OKTA_USER }),
    db: statusIs(OKTA_USER, "inactive"),
  },
  {
    name: "reactivate by PUT of the whole user",
    source: "Okta > Update a specific User (PUT) > Update the User (active true)",
    method: "PUT",
    path: oktaUserPath,
    body: oktaPut("", true),
    status: 200,
    readBack: (t, u) => user(t, u, { active: true }),
    db: statusIs(OKTA_USER, "active"),
  },

  // ---- Okta: group push
  {
    name: "Create Groups",
    source: "Okta > SCIM Group operations > Create Groups",
    method: "POST",
    path: "/Groups",
    body: { schemas: [GROUP], displayName: OKTA_GROUP, members: [] },
    status: 201,
    check: (t, r) => {
      t.eq("displayName", r.json?.displayName, OKTA_GROUP);
      t.eq("members", memberIds(r.json), []);
      saved.oktaGroupId = r.json?.id;
    },
  },
  {
    name: "Retrieve Groups",
    source: "Okta > Retrieve Groups",
    method: "GET",
    path: "/Groups?startIndex=1&count=100",
    status: 200,
    check: (t, r) => {
      const ids = list(t, r.json).map((g) => g.id);
      t.ok("the pushed group is listed", ids.includes(OKTA_GROUP));
    },
  },
  {
    name: "Retrieve specific Groups",
    source: "Okta > Retrieve specific Groups",
    method: "GET",
    path: oktaGroupPath,
    status: 200,
    check: (t, r) => t.eq("displayName", r.json?.displayName, OKTA_GROUP),
  },
  {
    name: "Update specific Group membership (PUT, members with display)",
    source: "Okta > Update specific Group membership (custom app integrations: PUT)",
    method: "PUT",
    path: oktaGroupPath,
    body: () => ({
      schemas: [GROUP],
      displayName: OKTA_GROUP,
      members: [{ value: oktaUser(), display: OKTA_USER }],
    }),
    status: 200,
    check: (t, r) => t.eq("members", memberIds(r.json), [OKTA_USER]),
    readBack: (t, g) => t.eq("members", memberIds(g), [OKTA_USER]),
  },
  {
    name: "full push of the membership by replace (members with display)",
    source: "Okta > Update specific Group membership (replace operation)",
    method: "PATCH",
    path: oktaGroupPath,
    body: () => ({
      schemas: [PATCH_OP],
      Operations: [
        {
          op: "replace",
          path: "members",
          value: [
            { value: oktaUser(), display: OKTA_USER },
            { value: OTHER_MEMBER, display: OKTA_USER },
          ],
        },
      ],
    }),
    status: [200, 204],
    readBack: (t, g) => t.eq("members", memberIds(g), [OTHER_MEMBER, OKTA_USER].sort()),
  },
  {
    name: "Update a specific Group name (the same name, with the id)",
    source: "Okta > Update a specific Group name",
    method: "PATCH",
    path: oktaGroupPath,
    body: () => ({
      schemas: [PATCH_OP],
      Operations: [{ op: "replace", value: { id: saved.oktaGroupId ?? OKTA_GROUP, displayName: OKTA_GROUP } }],
    }),
    status: [200, 204],
    readBack: (t, g) => {
      t.eq("displayName", g?.displayName, OKTA_GROUP);
      t.eq("members", memberIds(g), [OTHER_MEMBER, OKTA_USER].sort());
    },
  },
  {
    name: "Update specific Group membership (PATCH: remove by filter, add with display)",
    source: "Okta > Update specific Group membership (new integrations: PATCH)",
    method: "PATCH",
    path: oktaGroupPath,
    body: () => ({
      schemas: [PATCH_OP],
      Operations: [
        { op: "remove", path: `members[value eq "${OTHER_MEMBER}"]` },
        { op: "add", path: "members", value: [{ value: oktaUser(), display: OKTA_USER }] },
      ],
    }),
    status: [200, 204],
    readBack: (t, g) => t.eq("members", memberIds(g), [OKTA_USER]),
  },
  {
    name: "add a member that is no account",
    source: "RFC 7644 3.12 (invalidValue): members name users that exist",
    method: "PATCH",
    path: oktaGroupPath,
    body: { schemas: [PATCH_OP], Operations: [{ op: "add", path: "members", value: [{ value: NO_ACCOUNT }] }] },
    status: 400,
    check: (t, r) => {
      t.eq("scimType", r.json?.scimType, "invalidValue");
      t.ok("the detail names the member", (r.json?.detail ?? "").includes(NO_ACCOUNT));
    },
    readBack: (t, g) => t.eq("members", memberIds(g), [OKTA_USER]),
    db: (t) => t.eq("rows of the member", column("account_id", NO_ACCOUNT), []),
  },
  {
    name: "Delete a specific Group",
    source: "Okta > Delete a specific Group",
    method: "DELETE",
    path: oktaGroupPath,
    status: 204,
    gone: true,
    keepsUser: OKTA_USER,
  },
];

// Runs one case: the request, its checks, the read-back through GET and the
// database checks. Returns the problems found.
async function run(c) {
  const t = new Checks();
  const path = typeof c.path === "function" ? c.path() : c.path;
  const body = typeof c.body === "function" ? c.body() : c.body;
  const r = await call(c.method, path, body);
  const statuses = [c.status].flat();
  t.ok(`status ${r.status}, want ${statuses.join(" or ")}`, statuses.includes(r.status));
  common(t, r);
  if (statuses.includes(r.status) && c.check) await c.check(t, r);
  const resource = path.replace(/\?.*$/, "");
  if (c.readBack) {
    const g = await call("GET", resource);
    t.eq("read back: status", g.status, 200);
    if (g.status === 200) c.readBack(t, g.json);
  }
  if (c.gone) {
    const g = await call("GET", resource);
    t.eq("read back after delete: status", g.status, 404);
  }
  if (c.keepsUser) {
    const g = await call("GET", `/Users/${at(c.keepsUser)}`);
    t.eq("the member's account stays", g.status, 200);
  }
  if (c.db) c.db(t);
  return { problems: t.problems, request: `${c.method} ${path}${body === undefined ? "" : " " + JSON.stringify(body)}`, r };
}

let failed = 0;
for (const c of cases) {
  let outcome;
  try {
    outcome = await run(c);
  } catch (e) {
    outcome = { problems: [`exception: ${e.message}`], request: `${c.method} ${c.path}`, r: null };
  }
  const mark = outcome.problems.length === 0 ? "ok  " : "FAIL";
  console.log(`${mark} ${c.name}${c.unsupported ? ` (not supported: ${c.unsupported})` : ""}\n     source: ${c.source}`);
  if (outcome.problems.length > 0) {
    failed++;
    console.log(`     request: ${outcome.request}`);
    if (outcome.r) console.log(`     reply: ${outcome.r.status} ${outcome.r.text}`);
    for (const p of outcome.problems) console.log(`     - ${p}`);
  }
}
console.log(`providers: ${cases.length - failed} of ${cases.length} cases pass`);
process.exit(failed === 0 ? 0 : 1);
