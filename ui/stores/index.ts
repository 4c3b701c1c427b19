// Public surface of the stores area (trading platforms and stores) for other areas.
export * from './api'
