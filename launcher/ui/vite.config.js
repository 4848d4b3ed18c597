import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { defineConfig } from 'vite';

const require = createRequire(import.meta.url);

// The font packages whose files the stylesheet names; their licence texts go out beside them.
const fontPackages = [
  '@fontsource-variable/inter',
  '@fontsource-variable/inter-tight',
  '@fontsource-variable/jetbrains-mono',
  '@fontsource/ibm-plex-sans-thai',
];

function fontLicences() {
  return {
    name: 'kavro-font-licences',
    generateBundle() {
      const parts = fontPackages.map((name) => {
        const folder = dirname(require.resolve(`${name}/package.json`));
        const text = readFileSync(join(folder, 'LICENSE'), 'utf8').trim();
        return `${name}\n${'='.repeat(name.length)}\n\n${text}\n`;
      });
      this.emitFile({ type: 'asset', fileName: 'fonts-OFL.txt', source: parts.join('\n\n') });
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [fontLicences()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
});
