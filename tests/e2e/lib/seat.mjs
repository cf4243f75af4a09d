// An agent seat minted on the People page of one workspace, as its admin
// does it: "Add agent seat", a name, "Create seat", then "Download the seat
// file" into ~/Downloads; the credential is read from the file's set-up line.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "./proc.mjs";

/** Returns the seat's credential. `h` are the page helpers, `home` the program's HOME. */
export async function mintSeat(h, home, wsId, name) {
  await h.load("location.assign(arguments[0]); return true;", `/settings/ws/${wsId}/people`);
  await h.until(() => h.page("return !!document.querySelector('.tq-people-page .tq-person-row')"), { timeout: 30_000, what: "the People page with its rows" });
  const downloads = join(home, "Downloads");
  const listed = () => (existsSync(downloads) ? readdirSync(downloads) : []);
  const before = new Set(listed());
  await h.until(() => h.clickButton("Add agent seat"), { what: "the Add agent seat button" });
  await h.until(() => h.typeInto('form[aria-label="New agent seat"] input[aria-label="Name"]', name), { what: "the seat's name in its form" });
  await h.until(() => h.clickButton("Create seat"), { what: "Create seat" });
  await h.until(() => h.clickButton("Download the seat file"), { timeout: 30_000, what: "the seat's credential panel" });
  const file = await waitFor(() => listed().find((f) => !before.has(f) && /^tovrin-seat-.*\.md$/.test(f)), { what: "the seat file in Downloads" });
  // The file shows up before its bytes are all written: wait for the set-up line.
  const text = await waitFor(
    () => {
      const t = readFileSync(join(downloads, file), "utf8");
      return /seat add '[^']+'/.test(t) ? t : undefined;
    },
    { what: "the set-up line in the seat file" },
  );
  await h.until(() => h.clickButton("Done"), { what: "Done" });
  return /seat add '([^']+)'/.exec(text)[1];
}
