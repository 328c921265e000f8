// Checks the JSON inside text replies against the document's contentSchema.
//
//   node content_schema.mjs <openapi.yaml> [replies.json]
//
// The agent labels most JSON replies text/plain, which the document describes
// as a string with contentMediaType application/json and a contentSchema.
// Prism checks that such a reply is a string; contentSchema is an annotation
// in JSON Schema 2020-12, so nothing there checks the JSON inside. This does:
// each reply of <replies.json> ({name, method, path, status, contentType,
// body}, path as written in the document) whose documented content has a
// contentSchema is parsed and validated against it. Without <replies.json>,
// the document's own examples of such content are checked the same way.
// Exits 1 on any failure.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import { parse } from 'yaml';

const [documentPath, repliesPath] = process.argv.slice(2);
if (!documentPath) {
  console.error('usage: node content_schema.mjs <openapi.yaml> [replies.json]');
  process.exit(2);
}
const doc = parse(readFileSync(documentPath, 'utf8'));

const kDoc = 'https://zandrel.invalid/openapi.json';
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema(doc, kDoc, undefined, false);

const pointer = (parts) =>
  parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

// The documented response of a reply, as [object, its JSON pointer].
function documentedResponse(reply) {
  const operation = doc.paths?.[reply.path]?.[reply.method.toLowerCase()];
  let response = operation?.responses?.[String(reply.status)];
  let where = ['', 'paths', reply.path, reply.method.toLowerCase(), 'responses', reply.status];
  const ref = response?.$ref;
  if (ref) {
    where = ref.slice(1).split('/');
    response = where.slice(1).reduce((node, key) => node?.[key], doc);
  }
  return [response, where];
}

const failures = [];
let checked = 0;

// Validates the JSON text `body` against the contentSchema at pointer `at`.
function check(name, body, at) {
  checked++;
  let value;
  try {
    value = JSON.parse(body);
  } catch (e) {
    failures.push(`${name}: not JSON: ${e.message}`);
    return;
  }
  const validate = ajv.getSchema(`${kDoc}#${at}`);
  if (!validate) {
    failures.push(`${name}: no schema at ${at}`);
    return;
  }
  if (!validate(value)) {
    for (const e of validate.errors) {
      failures.push(`${name}: body${e.instancePath} ${e.message} (${e.schemaPath})`);
    }
  }
}

if (!repliesPath) {
  // Every response object of the document, with its JSON pointer.
  const responses = [];
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const [method, operation] of Object.entries(item)) {
      for (const [status, response] of Object.entries(operation?.responses ?? {})) {
        responses.push([response, ['', 'paths', path, method, 'responses', status]]);
      }
    }
  }
  for (const [name, response] of Object.entries(doc.components?.responses ?? {})) {
    responses.push([response, ['', 'components', 'responses', name]]);
  }
  for (const [response, where] of responses) {
    for (const [media, content] of Object.entries(response?.content ?? {})) {
      if (!content?.schema?.contentSchema) continue;
      const at = pointer([...where, 'content', media, 'schema', 'contentSchema']);
      const name = `example of ${where.slice(1).join(' ')} ${media}`;
      if (content.example !== undefined) check(name, content.example, at);
      for (const [key, example] of Object.entries(content.examples ?? {})) {
        check(`${name} (${key})`, example.value, at);
      }
    }
  }
  for (const f of failures) console.log(`FAIL ${f}`);
  console.log(`content schemas: ${checked} examples checked, ${failures.length} failures`);
  process.exit(failures.length ? 1 : 0);
}

const replies = JSON.parse(readFileSync(repliesPath, 'utf8'));
for (const reply of replies) {
  const [response, where] = documentedResponse(reply);
  if (!response) {
    failures.push(`${reply.name}: ${reply.method} ${reply.path} ${reply.status} is not documented`);
    continue;
  }
  const content = response.content?.[reply.contentType];
  if (!content?.schema?.contentSchema) continue;
  check(reply.name, reply.body,
        pointer([...where, 'content', reply.contentType, 'schema', 'contentSchema']));
}
for (const f of failures) console.log(`FAIL ${f}`);
console.log(`content schemas: ${checked} text replies checked, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
