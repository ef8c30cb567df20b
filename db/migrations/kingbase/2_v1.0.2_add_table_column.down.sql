ALTER TABLE "public"."videos" DROP COLUMN IF EXISTS "task_id";
