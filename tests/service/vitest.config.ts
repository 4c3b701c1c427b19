import { defineConfig } from 'vitest/config'

// Black-box tests of orv-service over real HTTP. Each test file starts its own
// service (fresh data folder copied from the run's migrated template, free loopback port);
// ORV_TEST_DATABASE selects PostgreSQL instead of SQLite. ORV_TEST_WORKERS sets the number of
// test files run at once (scripts/test.sh derives it from the machine's cores).
export default defineConfig({
  test: {
    root: __dirname,
    include: ['**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    pool: 'forks',
    maxWorkers: Number(process.env.ORV_TEST_WORKERS) || 3,
    globalSetup: ['./global-setup.ts'],
  },
})
