import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

// The product version is declared once, in the top-level CMake project.
function productVersion() {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const match = cmake.match(/project\(\s*qwisp\s+VERSION\s+([0-9.]+)/);
  if (!match) throw new Error('product version not found in CMakeLists.txt');
  return match[1];
}

export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  define: { __QWISP_VERSION__: JSON.stringify(productVersion()) },
  server: { host: 'localhost', port: 5173, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Everything in one script and one style sheet: the shell embeds exactly three files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
});
