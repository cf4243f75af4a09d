// A second account "Acme" that publishes to the gallery through the service's
// calls (its workspace has the handle "acme"), and a super-admin reviewer
// who lists apps publicly, made with the operator's create-user.
import assert from "node:assert/strict";
import { api, signInToken } from "./forms.mjs";

const ACME = { email: "acme@example.com", password: "acme's long password" };
const REVIEWER = { email: "review@example.com", password: "the reviewer's password" };

/** @returns {Promise<{acme: string, reviewer: string, acmeWs: string}>} the two accounts' tokens and Acme's workspace id */
export async function startPublisher(svc) {
  await svc.run("create-user", ["--email", ACME.email, "--password", ACME.password, "--name", "Acme", "--email-verified"]);
  await svc.run("create-user", ["--email", REVIEWER.email, "--password", REVIEWER.password, "--name", "Reviewer", "--email-verified", "--super-admin"]);
  const acme = await signInToken(svc.url, ACME.email, ACME.password);
  const reviewer = await signInToken(svc.url, REVIEWER.email, REVIEWER.password);
  const acmeWs = (await api(svc.url, acme, "POST", "/api/workspaces", { name: "Acme" })).json.id;
  assert.equal((await api(svc.url, acme, "POST", `/api/workspaces/${acmeWs}/slug`, { slug: "acme" })).status, 200);
  return { acme, reviewer, acmeWs };
}
