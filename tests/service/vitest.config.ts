import { defineConfig } from 'vitest/config'

// Black-box tests of orv-service over real HTTP. Each test file starts its own
// service (fresh data folder, free loopback port); ORV_TEST_DATABASE selects
// PostgreSQL instead of SQLite.
export default defineConfig({
  test: {
    root: __dirname,
    include: ['**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    pool: 'forks',
    maxWorkers: 3,
  },
})
