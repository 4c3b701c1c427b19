import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// Unit and component tests of the interface, beside the code they test.
export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./ui', import.meta.url)) },
  },
  test: {
    include: ['ui/**/*.test.ts'],
    environment: 'node',
    restoreMocks: true,
    // scripts/test.sh runs this beside the other suites: allow for a busy machine
    testTimeout: 20_000,
  },
})
