import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'

// End-to-end tests: real Chromium against a real orv-service (one per test file, started from the
// run's migrated template). ORV_TEST_WORKERS sets the number of files run at once.
export default defineConfig({
  resolve: {
    alias: { '@': fileURLToPath(new URL('../ui', import.meta.url)) },
  },
  test: {
    root: fileURLToPath(new URL('..', import.meta.url)),
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 120_000,
    maxWorkers: Number(process.env.ORV_TEST_WORKERS) || 3,
    globalSetup: ['tests/service/global-setup.ts'],
  },
})
