#!/usr/bin/env bash
# Catalogue read latency: GET /games and GET /games/{id}/attribute-form for a
# catalogue of 100 games with 60 attribute fields each, 16 connections, SQLite.
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/catalog/catalog-reads.mjs "$@"
