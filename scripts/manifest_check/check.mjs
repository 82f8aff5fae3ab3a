// Checks a Kubernetes manifest against the API's schemas, offline, with kubernetes-models
// 4.5.1 (the API of Kubernetes 1.31). Each document is validated with its kind's JSON schema
// (types, required fields, formats), then type-checked by the TypeScript compiler as an object
// literal of its kind's type, which also refuses fields the API does not know: a misspelt key
// would otherwise be dropped by the cluster without a word.
//
//   node check.mjs MANIFEST     (run from this folder's installed copy; see check_manifest.sh)
//
// Prints one line per fault and exits 1, or prints what it checked and exits 0.
import { readFileSync, writeFileSync, rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { parseAllDocuments } from "yaml";
import ts from "typescript";

const here = path.dirname(fileURLToPath(import.meta.url));
const faults = [];
const checked = [];

const manifest = process.argv[2];
if (!manifest) {
  console.error("usage: node check.mjs MANIFEST");
  process.exit(2);
}

// Kubernetes reads YAML 1.1 (0440 is octal there).
const documents = parseAllDocuments(readFileSync(manifest, "utf8"), { version: "1.1" });
const typed = [];
for (const [index, document] of documents.entries()) {
  for (const problem of [...document.errors, ...document.warnings]) {
    faults.push(`document ${index + 1}: ${problem.message}`);
  }
  const object = document.toJS();
  if (object === null) continue;
  const { apiVersion, kind } = object;
  const name = `${kind} ${object.metadata?.name ?? "(no name)"}`;
  let model;
  try {
    model = (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
  } catch {
    faults.push(`${name}: unknown apiVersion/kind ${apiVersion}/${kind}`);
    continue;
  }
  try {
    new model(object).validate();
  } catch (error) {
    faults.push(`${name}: ${error.message}`);
  }
  typed.push({ name, apiVersion, kind, object });
  checked.push(`${apiVersion}/${kind} ${object.metadata?.name}`);
}

// One typed constant per document; excess property checks name any unknown field.
const source = path.join(here, "manifest_check.ts");
const lines = [];
for (const [i, { apiVersion, kind }] of typed.entries()) {
  lines.push(`import type { I${kind} as T${i} } from "kubernetes-models/${apiVersion}/${kind}";`);
}
const owners = [];  // [first line, document name]
for (const [i, { name, object }] of typed.entries()) {
  owners.push([lines.join("\n").split("\n").length + 1, name]);
  lines.push(`export const d${i}: T${i} = ${JSON.stringify(object, null, 1)};`);
}
writeFileSync(source, lines.join("\n") + "\n");
try {
  const program = ts.createProgram([source], {
    noEmit: true,
    strict: true,
    skipLibCheck: true,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    types: [],
  });
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, " ");
    let owner = "manifest";
    if (diagnostic.file && diagnostic.start !== undefined) {
      const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
      for (const [first, name] of owners) if (line + 1 >= first) owner = name;
    }
    faults.push(`${owner}: ${text}`);
  }
} finally {
  rmSync(source, { force: true });
}

if (faults.length) {
  for (const fault of faults) console.log(`${manifest}: ${fault}`);
  process.exit(1);
}
console.log(`${manifest}: schema and field names valid: ${checked.join(", ")}`);
