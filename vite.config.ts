import { fileURLToPath, URL } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The sign-in page's scripts are announced in index.html, so the browser fetches them
// alongside the entry module instead of after it has run (the desktop window opens on it).
function preloadSignInPage(): Plugin {
  return {
    name: 'orv-preload-sign-in',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const bundle = ctx.bundle
        if (!bundle) return
        const signIn = Object.values(bundle).find(
          (out) => out.type === 'chunk' && out.facadeModuleId?.endsWith('/ui/shell/entry/LoginView.vue'),
        )
        if (!signIn) return
        const files = new Set<string>()
        const styles = new Set<string>()
        const visit = (fileName: string) => {
          const out = bundle[fileName]
          if (!out || out.type !== 'chunk' || out.isEntry || files.has(fileName)) return
          files.add(fileName)
          out.viteMetadata?.importedCss.forEach((css) => styles.add(css))
          out.imports.forEach(visit)
        }
        visit(signIn.fileName)
        return [
          ...[...files].map((fileName) => ({ rel: 'modulepreload', href: `/${fileName}` })),
          ...[...styles].map((fileName) => ({ rel: 'preload', as: 'style', href: `/${fileName}` })),
        ].map((attrs) => ({ tag: 'link', attrs: { ...attrs, crossorigin: true }, injectTo: 'head' as const }))
      },
    },
  }
}

// The interface lives in ui/ and is built into dist/, which the desktop host compiles
// into its asset table and the service serves in a browser deployment.
export default defineConfig({
  root: fileURLToPath(new URL('./ui', import.meta.url)),
  base: '/',
  plugins: [vue(), tailwindcss(), preloadSignInPage()],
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
