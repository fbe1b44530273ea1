// Validates every proxy of the given mihomo documents against the published
// mihomo configuration schema, each proxy against the definition of its own
// type, so that every fault gives one precise message.
//
//   node check.mjs out1.yaml out2.yaml ...
//   node check.mjs --whole doc1.yaml ...     (each document as a whole)
//
// Prints one line per fault and a summary; exits 1 when a proxy is refused,
// 2 when a document cannot be read. Documents whose file name starts with
// "corpus-" come from public example configurations that keep placeholders
// such as "server ip" or "{{ host }}" for the address: a server refused only
// because it is such a placeholder is listed as a note, not counted as a fault.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { createRequire } from 'node:module';
import Ajv from 'ajv';
import YAML from 'yaml';

const require = createRequire(import.meta.url);
const schema = require('meta-json-schema/schemas/meta-json-schema.json');

// mihomo proxy type -> definition name in the schema.
const definitionOf = {
  ss: 'shadowsocks',
  socks5: 'socks5',
  http: 'http',
  vmess: 'vmess',
  vless: 'vless',
  trojan: 'trojan',
  hysteria: 'hysteria',
  hysteria2: 'hysteria2',
  wireguard: 'wireguard',
  tuic: 'tuic',
};

// The schema carries a few keywords of its own (titles in markdown, a stray
// "enums"); strict mode would refuse to compile it.
const ajv = new Ajv({ strict: false, allErrors: true });
ajv.addSchema(schema, 'mihomo');
const validators = new Map();
function validatorFor(type) {
  const def = definitionOf[type];
  if (!def) return null;
  if (!validators.has(def)) {
    validators.set(def, ajv.getSchema(`mihomo#/definitions/proxies/definitions/${def}`));
  }
  return validators.get(def);
}

// Errors of one value together: an anyOf over several patterns gives one error
// per alternative, which says less than "none of the accepted forms".
function groupByPath(errors) {
  const m = new Map();
  for (const e of errors) {
    if (!m.has(e.instancePath)) m.set(e.instancePath, []);
    m.get(e.instancePath).push(e);
  }
  return m;
}

function describe(value, errs) {
  const shown = JSON.stringify(value);
  if (errs.some((e) => e.keyword === 'anyOf' || e.keyword === 'oneOf')) {
    return `${shown} matches none of the accepted forms`;
  }
  return errs
    .map((e) => (e.params?.allowedValues ? `${e.message} ${JSON.stringify(e.params.allowedValues)}` : e.message))
    .join('; ') + ` (value ${shown})`;
}

function valueAt(obj, path) {
  let v = obj;
  for (const part of path.split('/').slice(1)) v = v?.[part.replace(/~1/g, '/').replace(/~0/g, '~')];
  return v;
}

// Where the schema is stricter than the core or older than it, and the
// converter follows the core. Each such value is listed as a note.
const accepted = [
  {
    types: ['vless', 'vmess'],
    path: '/uuid',
    when: (v) => typeof v === 'string' && v.trim() !== '',
    reason: 'not a UUID: the core, like Xray, maps any other user id text to a version-5 UUID',
  },
  {
    types: ['hysteria', 'hysteria2', 'vless', 'vmess', 'trojan', 'http', 'socks5', 'tuic'],
    path: '/fingerprint',
    when: (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v),
    reason: 'a SHA-256 certificate pin as 64 hex digits without colons, which the core also reads',
  },
  {
    types: ['vmess'],
    path: '/network',
    when: (v) => v === 'kcp',
    reason: 'VMess over mKCP is written as the converter\'s transport table gives it; the schema lists no kcp',
  },
  {
    types: ['hysteria2'],
    path: '/obfs',
    when: (v) => v === 'gecko',
    reason: 'the gecko obfuscation (salamander with packet sizes) is newer than the schema',
  },
];

function acceptedReason(proxy, path, value) {
  for (const a of accepted) {
    if (a.types.includes(proxy.type) && a.path === path && a.when(value)) return a.reason;
  }
  return null;
}

// Placeholder addresses of example files: text with white space, braces or
// angle brackets can never be a host name.
function isPlaceholder(server) {
  return typeof server === 'string' && /[\s{}<>]/.test(server);
}

// --whole: every document is validated as a whole against the root of the
// schema (general keys, DNS, TUN, groups, rules and proxies), for documents the
// engine writes in full, such as the runtime configuration.
const args = process.argv.slice(2);
if (args[0] === '--whole') {
  const validateWhole = ajv.getSchema('mihomo');
  let bad = 0;
  for (const file of args.slice(1)) {
    let doc;
    try {
      doc = YAML.parse(readFileSync(file, 'utf8'), { uniqueKeys: true });
    } catch (e) {
      console.error(`${file}: cannot read the document: ${e.message}`);
      process.exit(2);
    }
    if (!validateWhole(doc)) {
      bad++;
      for (const [path, errs] of groupByPath(validateWhole.errors)) {
        console.log(`${file}: ${path || '/'}: ${describe(valueAt(doc, path), errs)}`);
      }
    }
  }
  console.log(`schema check: ${args.length - 1} whole documents, ${bad} refused`);
  process.exit(bad === 0 ? 0 : 1);
}

let proxies = 0;
let faults = 0;
let notes = 0;
for (const file of args) {
  let doc;
  try {
    doc = YAML.parse(readFileSync(file, 'utf8'), { uniqueKeys: true });
  } catch (e) {
    console.error(`${file}: cannot read the document: ${e.message}`);
    process.exit(2);
  }
  for (const p of doc?.proxies ?? []) {
    proxies++;
    const validate = validatorFor(p?.type);
    if (!validate) {
      faults++;
      console.log(`${file}: proxy ${JSON.stringify(p?.name)}: no schema for type ${JSON.stringify(p?.type)}`);
      continue;
    }
    if (!validate(p)) {
      const corpus = basename(file).startsWith('corpus-');
      for (const [path, errs] of groupByPath(validate.errors)) {
        const where = `${file}: proxy ${JSON.stringify(p.name)} (${p.type}): ${path || '/'}`;
        if (corpus && path === '/server' && isPlaceholder(p.server)) {
          console.log(`${where}: note: placeholder address ${JSON.stringify(p.server)}`);
          continue;
        }
        const reason = acceptedReason(p, path, valueAt(p, path));
        if (reason) {
          notes++;
          console.log(`${where}: note: ${JSON.stringify(valueAt(p, path))}: ${reason}`);
          continue;
        }
        faults++;
        console.log(`${where}: ${describe(valueAt(p, path), errs)}`);
      }
    }
  }
}
console.log(`schema check: ${proxies} proxies, ${faults} faults, ${notes} accepted differences`);
process.exit(faults === 0 ? 0 : 1);
