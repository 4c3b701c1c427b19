import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { prerenderSignIn } from './vite.prerender.ts'

// The interface lives in ui/ and is built into dist/, which the desktop host compiles
// into its asset table and the service serves in a browser deployment.
export default defineConfig({
  root: fileURLToPath(new URL('./ui', import.meta.url)),
  base: '/',
  plugins: [vue(), tailwindcss(), prerenderSignIn()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./ui', import.meta.url)) },
  },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      treeshake: {
        // The core and the kit are imported through their barrels; their script modules do
        // nothing on import, so a page carries only the parts it uses. Styles keep their effect.
        moduleSideEffects: [{ test: /\/ui\/(core|kit)\/[^?]*\.(ts|vue)(\?vue&type=script[^]*)?$/, sideEffects: false }],
        // The kit's component factories and variant tables only build values.
        manualPureFunctions: ['wrapPrimitive', 'slotElement', 'passRoot', 'cva'],
      },
    },
  },
  server: {
    port: 5173,
    proxy: { '/api/v1': process.env.ORV_SERVICE_ORIGIN ?? 'http://127.0.0.1:8080' },
  },
})
