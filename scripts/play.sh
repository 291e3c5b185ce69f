#!/usr/bin/env bash
# Installs and builds what the game needs (nothing for tests or hosting) and
# starts a local game on this terminal, with the sample reward text unless
# REWARD_TEXT or REWARD_TEXT_FILE is already set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --play >&2
if [[ -z ${REWARD_TEXT+x} && -z ${REWARD_TEXT_FILE+x} ]]; then
  export REWARD_TEXT_FILE=deploy/sample_reward.txt
fi
exec build/rcbc-challenge
