// Builds the popover page into the folder given as the argument: index.html and assets/ with the
// one script bundle, the style sheet, the font subsets and the agent marks, each file name
// carrying a content hash. The desktop program embeds that folder as it is.
import { build } from 'esbuild';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serviceSiteName } from './product.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function buildPage(outDir) {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  const result = await build({
    absWorkingDir: here,
    entryPoints: ['src/main.js'],
    bundle: true,
    format: 'esm',
    minify: true,
    target: ['chrome105', 'safari15'],
    outdir: outDir,
    entryNames: 'assets/index-[hash]',
    assetNames: 'assets/[name]-[hash]',
    publicPath: '/',
    loader: { '.svg': 'file', '.woff2': 'file' },
    define: { 'globalThis.KESTROM_SERVICE_SITE': JSON.stringify(serviceSiteName()) },
    metafile: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  const outputs = Object.keys(result.metafile.outputs).map((p) => path.relative(outDir, path.resolve(here, p)));
  const script = outputs.find((p) => p.endsWith('.js'));
  const style = outputs.find((p) => p.endsWith('.css'));
  const page = readFileSync(path.join(here, 'index.html'), 'utf8')
    .replace('%SCRIPT%', `/${script}`).replace('%STYLE%', `/${style}`);
  writeFileSync(path.join(outDir, 'index.html'), page);
  return { script: `/${script}`, style: `/${style}`, files: ['index.html', ...outputs].sort() };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node build.mjs <out-dir>');
    process.exit(2);
  }
  const built = await buildPage(path.resolve(outDir));
  for (const file of built.files) console.log(file);
}
