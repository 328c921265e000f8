// Checks the agent's SCIM service against implementations we did not write:
//  - every User and Group the agent returns is coerced through scimmy's
//    schemas (User with the enterprise extension, Group), which must accept it;
//  - a table of PATCH requests: scim-patch applies each to the same starting
//    resource, and the agent's resource after the same PATCH must equal that
//    result on the mapped attributes;
//  - a table of filters: scim2-parse-filter parses and evaluates each over the
//    agent's users, and the agent's own result set must be the same.
//
//   node tests/scim/scim_check.mjs <base URL of /scim/v2> <token file>
import { readFileSync } from "node:fs";
import SCIMMY from "scimmy";
import { scimPatch } from "scim-patch";
import { parse, filter } from "scim2-parse-filter";

const [base, tokenFile] = process.argv.slice(2);
const token = readFileSync(tokenFile, "utf8").trim();
const USER = "urn:ietf:params:scim:schemas:core:2.0:User";
const GROUP = "urn:ietf:params:scim:schemas:core:2.0:Group";
const ENTERPRISE = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
const PATCH_OP = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

const userDefinition = SCIMMY.Schemas.User.definition.extend(SCIMMY.Schemas.EnterpriseUser.definition);
const groupDefinition = SCIMMY.Schemas.Group.definition;
let failures = 0;
let coerced = 0;
function fail(what, detail) {
  failures++;
  console.error(`FAIL ${what}: ${detail}`);
}

// Every resource of a reply through scimmy's schema.
function coerce(resource, where) {
  const definition = resource?.meta?.resourceType === "Group" ? groupDefinition : userDefinition;
  try {
    definition.coerce(resource, "out");
    coerced++;
  } catch (e) {
    fail(`${where}: scimmy refused ${resource?.id}`, e.message);
  }
}

async function call(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/scim+json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const json = text ? JSON.parse(text) : null;
  if (json && res.status < 300) {
    if (Array.isArray(json.Resources)) json.Resources.forEach((r) => coerce(r, `${method} ${path}`));
    else if (json.meta?.resourceType) coerce(json, `${method} ${path}`);
  }
  return { status: res.status, json, etag: res.headers.get("etag") };
}

// Runs each case of a table; a request that fails fails its case only.
async function each(table, what, check) {
  for (const [i, c] of table.entries()) {
    try {
      await check(c, i);
    } catch (e) {
      fail(`${what} ${c.name ?? c}`, e.message);
    }
  }
}

async function must(method, path, body, status) {
  const r = await call(method, path, body);
  if (r.status !== status) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(r.json)}`);
  return r;
}

// `active` as the agent means it: identity providers send the booleans also
// as the texts "True" and "False" (any case), which scim-patch copies as
// they are and the agent stores as the booleans.
function activeOf(value) {
  if (typeof value !== "string") return value ?? null;
  const text = value.toLowerCase();
  return text === "true" ? true : text === "false" ? false : value;
}

// The attributes the agent stores, in a form that ignores order and the
// values it makes itself (ids, meta, groups, primary flags).
function mapped(user) {
  const phones = {};
  for (const p of user.phoneNumbers ?? []) phones[p.type ?? "work"] = p.value;
  return {
    userName: user.userName,
    externalId: user.externalId ?? null,
    active: activeOf(user.active),
    displayName: user.displayName ?? null,
    formatted: user.name?.formatted ?? null,
    familyName: user.name?.familyName ?? null,
    userType: user.userType ?? null,
    emails: (user.emails ?? []).map((e) => e.value).sort(),
    phones,
    employeeNumber: user[ENTERPRISE]?.employeeNumber ?? null,
    organization: user[ENTERPRISE]?.organization ?? null,
  };
}
function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

const start = (id) => ({
  schemas: [USER, ENTERPRISE],
  userName: id,
  externalId: `ext-${id}`,
  active: true,
  displayName: "Start",
  name: { formatted: "Sam Start", familyName: "Start" },
  userType: "staff",
  emails: [{ value: "start@example.com", type: "work", primary: true }],
  phoneNumbers: [
    { value: "100", type: "work" },
    { value: "200", type: "mobile" },
  ],
  [ENTERPRISE]: { employeeNumber: "E1", organization: "Org" },
});

const userPatches = [
  { name: "replace without path", ops: [{ op: "replace", value: { displayName: "New", userType: "contractor" } }] },
  { name: "replace sub-attribute", ops: [{ op: "replace", path: "name.familyName", value: "Family" }] },
  { name: "add complex, others kept", ops: [{ op: "add", path: "name", value: { formatted: "F F" } }] },
  { name: "remove simple", ops: [{ op: "remove", path: "displayName" }] },
  { name: "remove sub-attribute", ops: [{ op: "remove", path: "name.formatted" }] },
  {
    name: "value filter on emails",
    ops: [{ op: "replace", path: 'emails[type eq "work"].value', value: "work@example.com" }],
  },
  {
    name: "value filter on phone numbers",
    ops: [{ op: "replace", path: 'phoneNumbers[type eq "mobile"].value', value: "999" }],
  },
  { name: "remove by value filter", ops: [{ op: "remove", path: 'phoneNumbers[type eq "work"]' }] },
  { name: "replace a multi-valued attribute", ops: [{ op: "replace", path: "emails", value: [{ value: "only@example.com", type: "work" }] }] },
  { name: "remove a multi-valued attribute", ops: [{ op: "remove", path: "emails" }] },
  {
    name: "add a phone of another stored type",
    ops: [{ op: "add", path: "phoneNumbers", value: [{ value: "300", type: "other" }] }],
  },
  {
    name: "extension attribute by URN path",
    ops: [{ op: "replace", path: `${ENTERPRISE}:employeeNumber`, value: "E2" }],
  },
  {
    name: "several operations",
    ops: [
      { op: "replace", path: "displayName", value: "One" },
      { op: "add", path: "userType", value: "two" },
      { op: "remove", path: `${ENTERPRISE}:organization` },
    ],
  },
  { name: "deactivate", ops: [{ op: "replace", path: "active", value: false }] },
  { name: 'deactivate with the text "False"', ops: [{ op: "Replace", path: "active", value: "False" }] },
  { name: "deactivate without path", ops: [{ op: "replace", value: { active: false } }] },
  {
    name: "reactivate after deactivating",
    ops: [
      { op: "replace", path: "active", value: false },
      { op: "replace", path: "active", value: true },
    ],
  },
  { name: "replace externalId", ops: [{ op: "replace", path: "externalId", value: "ext-new" }] },
  { name: "remove externalId", ops: [{ op: "remove", path: "externalId" }] },
  {
    name: "externalId and active without path",
    ops: [{ op: "add", value: { externalId: "ext-other", active: "false", displayName: "Both" } }],
  },
];

async function checkUserPatches() {
  await each(userPatches, "PATCH", async (c, i) => {
    const id = `tp-patch-${i}`;
    await call("DELETE", `/Users/${id}`);
    const created = (await must("POST", "/Users", start(id), 201)).json;
    if (!same(mapped(created), mapped(start(id)))) fail(`POST for ${c.name}`, `agent ${JSON.stringify(mapped(created))}`);
    const expected = scimPatch(structuredClone(created), c.ops, { mutateDocument: false });
    const patched = await must("PATCH", `/Users/${id}`, { schemas: [PATCH_OP], Operations: c.ops }, 200);
    const got = (await must("GET", `/Users/${id}`, undefined, 200)).json;
    if (!same(mapped(got), mapped(expected))) {
      fail(`PATCH ${c.name}`, `agent ${JSON.stringify(mapped(got))} scim-patch ${JSON.stringify(mapped(expected))}`);
    }
    if (!same(mapped(patched.json), mapped(got))) fail(`PATCH ${c.name}`, "reply differs from the stored resource");
    await must("DELETE", `/Users/${id}`, undefined, 204);
  });
}

const groupPatches = [
  { name: "add members", ops: [{ op: "add", path: "members", value: [{ value: "tp-m-c" }, { value: "tp-m-d" }] }] },
  { name: "remove by value filter", ops: [{ op: "remove", path: 'members[value eq "tp-m-a"]' }] },
  // scim-patch ignores the value of a remove and leaves both members; the
  // agent removes just the members given, as identity providers mean it
  // (RFC 7644 has no value on remove). Checked against the agent's result.
  {
    name: "remove with value",
    ops: [{ op: "remove", path: "members", value: [{ value: "tp-m-b" }] }],
    agent: ["tp-m-a"],
  },
  { name: "replace members", ops: [{ op: "replace", path: "members", value: [{ value: "tp-m-d" }] }] },
  { name: "remove all members", ops: [{ op: "remove", path: "members" }] },
  {
    name: "add without path",
    ops: [{ op: "add", value: { members: [{ value: "tp-m-c" }] } }],
  },
  { name: "replace externalId", ops: [{ op: "replace", path: "externalId", value: "ext-group-new" }] },
  { name: "remove externalId", ops: [{ op: "remove", path: "externalId" }] },
];

async function checkGroupPatches() {
  for (const m of ["tp-m-a", "tp-m-b", "tp-m-c", "tp-m-d"]) {
    await call("DELETE", `/Users/${m}`);
    await must("POST", "/Users", { schemas: [USER], userName: m }, 201);
  }
  await each(groupPatches, "group PATCH", async (c, i) => {
    const id = `tp-group-${i}`;
    await call("DELETE", `/Groups/${id}`);
    const group = { schemas: [GROUP], displayName: id, externalId: `ext-${id}`, members: [{ value: "tp-m-a" }, { value: "tp-m-b" }] };
    const created = (await must("POST", "/Groups", group, 201)).json;
    if (created.externalId !== group.externalId) fail(`POST for group ${c.name}`, `externalId ${created.externalId}`);
    const expected = scimPatch(structuredClone(created), c.ops, { mutateDocument: false });
    await must("PATCH", `/Groups/${id}`, { schemas: [PATCH_OP], Operations: c.ops }, 204);
    const got = (await must("GET", `/Groups/${id}`, undefined, 200)).json;
    const values = (g) => (g.members ?? []).map((m) => m.value).sort();
    if (c.agent) {
      if (!same(values(got), c.agent)) fail(`group PATCH ${c.name}`, `agent ${values(got)} expected ${c.agent}`);
    } else if (!same(values(got), values(expected))) {
      fail(`group PATCH ${c.name}`, `agent ${values(got)} scim-patch ${values(expected)}`);
    }
    if ((got.externalId ?? null) !== (expected.externalId ?? null)) {
      fail(`group PATCH ${c.name}`, `agent externalId ${got.externalId} scim-patch ${expected.externalId}`);
    }
    await must("DELETE", `/Groups/${id}`, undefined, 204);
  });
}

const filterUsers = [
  { userName: "tp-f-ann", displayName: "ann", userType: "staff", emails: [{ value: "ann@a.org" }], active: false, externalId: "x-ann" },
  { userName: "tp-f-bob", displayName: "bob", userType: "staff", emails: [{ value: "bob@b.org" }], active: true, externalId: "x-bob" },
  { userName: "tp-f-cyd", displayName: "cyd", emails: [{ value: "cyd@a.org" }], active: false },
  { userName: "tp-f-dee", userType: "contractor", externalId: "X-ANN" },
];

const filters = [
  'userName eq "tp-f-ann"',
  'userName ne "tp-f-ann" and userName sw "tp-f-"',
  'userName co "f-b"',
  'userName sw "tp-f-" and displayName pr',
  'userName sw "tp-f-" and not (userType pr)',
  'userName ew "-dee" or displayName eq "cyd"',
  'emails.value co "@a.org"',
  'emails[value sw "bob"]',
  'userName sw "tp-f-" and (userType eq "staff" or emails.value ew "a.org")',
  'displayName eq "nobody-at-all"',
  "active eq false",
  'userName sw "tp-f-" and active eq true',
  'externalId eq "x-ann"',
  'externalId eq "x-bob" or active eq false',
  'userName sw "tp-f-" and externalId pr',
  'externalId eq "nobody-at-all"',
];

async function checkFilters() {
  for (const u of filterUsers) {
    await call("DELETE", `/Users/${u.userName}`);
    await must("POST", "/Users", { schemas: [USER], ...u }, 201);
  }
  const all = (await must("GET", "/Users?count=1000", undefined, 200)).json.Resources;
  // The filters are evaluated over the agent's own list, so the list must
  // carry what was sent: a dropped attribute would pass its filters for
  // nothing (a user sent without `active` reads as active).
  for (const u of filterUsers) {
    const listed = all.find((r) => r.id === u.userName);
    const got = { externalId: listed?.externalId ?? null, active: listed?.active ?? null };
    const sent = { externalId: u.externalId ?? null, active: u.active ?? true };
    if (!same(got, sent)) fail(`listed ${u.userName}`, `agent ${JSON.stringify(got)} sent ${JSON.stringify(sent)}`);
  }
  await each(filters, "filter", async (text) => {
    const expected = all.filter(filter(parse(text))).map((u) => u.id).sort();
    const reply = await must("GET", `/Users?count=1000&filter=${encodeURIComponent(text)}`, undefined, 200);
    const got = reply.json.Resources.map((u) => u.id).sort();
    if (!same(got, expected)) fail(`filter ${text}`, `agent ${got} scim2-parse-filter ${expected}`);
    if (reply.json.totalResults !== got.length) fail(`filter ${text}`, "totalResults differs");
  });
  for (const u of filterUsers) await must("DELETE", `/Users/${u.userName}`, undefined, 204);
}

// The sample data too, and the lists with projection.
async function checkLists() {
  await must("GET", "/Users", undefined, 200);
  await must("GET", "/Groups", undefined, 200);
  await must("GET", "/Groups?excludedAttributes=members", undefined, 200);
}

await each([checkUserPatches, checkGroupPatches, checkFilters, checkLists], "in", (check) => check());
console.log(`scim_check: ${userPatches.length} user PATCH, ${groupPatches.length} group PATCH, ` +
            `${filters.length} filters, ${coerced} resources coerced, ${failures} failures`);
process.exit(failures === 0 && coerced > 0 ? 0 : 1);
