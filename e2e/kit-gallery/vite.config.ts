import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The kit gallery: a page of every kit component in its states, built only for reviews and tests.
export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: './',
  plugins: [vue(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('../../ui', import.meta.url)) } },
  logLevel: 'warn',
  build: { outDir: process.env.KIT_GALLERY_OUT ?? '/tmp/kit-gallery-dist', emptyOutDir: true, chunkSizeWarningLimit: 8192 },
})
